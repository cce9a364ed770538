// The reading and path rules of the configuration transfer and its staged writer, on real files
// in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/api/transfer/internal/config_transfer.h"

namespace velnor::api {
namespace {

std::string Text(const base::Error& e) { return e.Message(); }

TEST(TransferRules, SegmentsAndBackupPaths) {
  // Three dots, a leading dot and an inner blank are plain names; the names refused below are the
  // empty one, "." and "..", and those holding a separator, a colon or a NUL.
  for (std::string_view ok : {"...", ".hidden", "a name", "codex-work"}) {
    EXPECT_TRUE(ValidTransferSegment(ok)) << ok;
  }
  // The element type is spelled out because the list mixes literals with a string_view. That last
  // entry needs its length of 3: built from the bare literal it would end at the NUL and be tested
  // as "a".
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "a\\b", "c:", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(ValidTransferSegment(bad)) << bad;
  }
  EXPECT_TRUE(ValidTransferBackupPath("codex-w", "codex-w/001-config.toml"));
  // A backup path is the backup's id, one slash and one more valid segment. So "codex-w/a/b" is a
  // level too deep, "other/001-config.toml" belongs to another id, and "codex-w/" has an empty
  // last segment.
  for (std::string_view bad : {"codex-w/a/b", "other/001-config.toml", "codex-w/..", "codex-w/c:x",
                               "codex-w", "codex-w/"}) {
    EXPECT_FALSE(ValidTransferBackupPath("codex-w", bad)) << bad;
  }
  // Here the path does start with the id and a slash, and "x" is a valid segment, so what must
  // refuse it is the check of the id itself.
  EXPECT_FALSE(ValidTransferBackupPath("..", "../x"));
}

TEST(TransferRules, StrictDecoding) {
  struct Case {
    std::string in;
    std::string error;  // empty: accepted
  } cases[] = {
      {" \n null \t", "null configuration is not allowed"},
      {"{} {}", "invalid trailing configuration data"},
      {"[1] x", "invalid trailing configuration data"},
      {"{\"a\": 1}  \n", ""},
      {"[]", ""},
  };
  // An empty error marks an accepted input. The table shows that blanks around one value are fine,
  // while a second value or stray text after it is refused even though the first value parsed.
  for (const Case& c : cases) {
    auto v = ParseTransfer(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << c.in;
    } else {
      ASSERT_FALSE(v.has_value()) << c.in;
      EXPECT_EQ(Text(v.error()), c.error);
    }
  }
  // For a document cut short only the failure is checked, as the wording of that message is not
  // fixed by this test.
  EXPECT_FALSE(ParseTransfer("{\"a\": ").has_value());
  auto rec = ParseTransfer(R"({"token": "t", "extra": 1})");
  ASSERT_TRUE(rec);
  // The same record is refused while "extra" is undeclared and passes below once it is named, so
  // the list of keys alone decides.
  auto st = CheckTransferKeys(*rec, "QuilletCredentials", {"token"});
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), "json: unknown field \"extra\"");
  EXPECT_TRUE(CheckTransferKeys(*rec, "x", {"token", "extra"}));
}

// Each test works in its own temporary directory with the state directory inside it. At()
// therefore names places next to the state directory, which tests use as destinations and link
// targets outside it.
class TransferFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace(*base::TempDir::Create("velnor-transfer-files-"));
    state_ = At("state");
    ASSERT_TRUE(base::MkdirAll(state_));
  }
  std::string At(std::string_view rel) const { return base::paths::Join({tmp_->path(), rel}); }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits that stat returns along with the permissions, so a regular
    // file of mode 0640 compares equal to 0640.
    return st.st_mode & 0777;
  }
  // Every name under dir, recursively, that a staged write could have left behind.
  static std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = base::ReadDir(dir);
    // A directory that cannot be read counts as having no leftovers, so tests check its files
    // separately.
    if (!entries) return out;
    for (const auto& e : *entries) {
      const std::string p = base::paths::Join({dir, e.name});
      // The prefix is matched at every depth, because a staged file may lie beside a destination
      // in a subdirectory. A directory with the prefix is listed itself and then searched as well.
      if (e.name.starts_with(".velnor-import-")) out.push_back(p);
      if (e.is_dir) {
        for (auto& x : Leftovers(p)) out.push_back(x);
      }
    }
    return out;
  }
  std::optional<base::TempDir> tmp_;
  std::string state_;
};

TEST_F(TransferFiles, ReadTransferBytesAtTheSizeLimit) {
  // The limit is inclusive: a file of exactly kTransferFileLimit bytes is read whole, and one byte
  // more is refused.
  const std::string exact = At("exact"), over = At("over");
  ASSERT_TRUE(base::WriteFile(exact, std::string(kTransferFileLimit, 'a')));
  ASSERT_TRUE(base::WriteFile(over, std::string(kTransferFileLimit + 1, 'a')));
  auto ok = ReadTransferBytes(exact);
  ASSERT_TRUE(ok) << Text(ok.error());
  EXPECT_EQ(ok->size(), kTransferFileLimit);
  // The directory and the device get the same message as the oversized file. /dev/null reports a
  // size of 0, so the size test alone would let it through; the file type has to be checked too.
  for (const std::string& bad : {over, state_, std::string("/dev/null")}) {
    auto r = ReadTransferBytes(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(Text(r.error()), "configuration file is not a regular file or exceeds 32 MB");
  }
  // The two readers differ on a missing file: the byte reader returns a not-exist error, the JSON
  // reader succeeds with an empty optional. The importer relies on the latter when nothing is
  // stored yet.
  auto missing = ReadTransferBytes(At("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  auto none = ReadTransferJSON(At("none"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(TransferFiles, CheckTransferPathRefusesEscapesAndLinks) {
  ASSERT_TRUE(base::MkdirAll(state_ + "/real"));
  // The three links cover a directory on the way that points back inside the state directory, a
  // final name whose target does not exist, and the base itself. Each is refused for being a link,
  // wherever it leads.
  ASSERT_EQ(::symlink((state_ + "/real").c_str(), (state_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(At("outside").c_str(), (state_ + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink(state_.c_str(), At("state-link").c_str()), 0);
  // The first case names directories that do not exist yet, so missing parts of a path are no
  // error. The second shows that the base itself is a valid target.
  struct Case {
    std::string base, target, error;
  } cases[] = {
      {state_, state_ + "/a/b/new.json", ""},
      {state_, state_, ""},
      {state_, state_ + "/../x.json", "invalid configuration destination"},
      {state_, At("x.json"), "invalid configuration destination"},
      {state_, state_ + "/link/x.json", "configuration destination must not be a symlink"},
      {state_, state_ + "/file-link", "configuration destination must not be a symlink"},
      {At("state-link"), At("state-link/x.json"),
       "configuration destination must not be a symlink"},
  };
  for (const Case& c : cases) {
    auto st = CheckTransferPath(c.base, c.target);
    if (c.error.empty()) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st) << c.target << ": " << Text(st.error());
    } else {
      ASSERT_FALSE(st) << c.target;
      EXPECT_EQ(Text(st.error()), c.error) << c.target;
    }
  }
}

TEST_F(TransferFiles, EmptySetDoesNothing) {
  // An empty set still yields a handle that can be rolled back, and the state directory ends up
  // without a journal or any staged file.
  auto rollback = WriteTransferFiles(state_, {});
  ASSERT_TRUE(rollback);
  EXPECT_TRUE(rollback->Rollback());
  EXPECT_TRUE(base::ReadDir(state_)->empty());
}

TEST_F(TransferFiles, AFailedWritePutsBackEveryEarlierFileNewestFirst) {
  const std::vector<std::string> paths = {state_ + "/a.json", state_ + "/b.json",
                                          state_ + "/c.json", state_ + "/d/new.json",
                                          state_ + "/e.json"};
  // fail_at is the index of the write that the hook refuses. With 2, a.json and b.json are written
  // and c.json fails; with 5, the number of paths, nothing fails and the finished set is rolled
  // back by hand.
  for (size_t fail_at = 0; fail_at <= paths.size(); ++fail_at) {
    // The state directory is rebuilt each round so that no round sees files or modes left by the
    // one before.
    ASSERT_TRUE(base::RemoveAll(state_));
    ASSERT_TRUE(base::MkdirAll(state_));
    // Three destinations exist, each with its own mode, while c.json and d/new.json do not.
    // Undoing therefore has to restore both content and mode for some and remove the others.
    ASSERT_TRUE(base::WriteFile(paths[0], "old a", 0644));
    ASSERT_TRUE(base::WriteFile(paths[1], "old b", 0600));
    ASSERT_TRUE(base::WriteFile(paths[4], "old e", 0640));
    std::map<std::string, std::string> files;
    for (const auto& p : paths) files[p] = "new " + base::paths::Base(p);
    std::vector<std::string> order;
    TransferWriteHooks hooks{.before_write = [&](const std::string& p) -> base::Status {
      order.push_back(p);
      // The path is recorded before this test, so the refused one is in the list too: for fail_at
      // 2 the list holds three paths. The min() below caps it at five for the round without a
      // failure.
      if (order.size() == fail_at + 1) return base::Unexpected(base::NewError("disk full"));
      return {};
    }};
    auto r = WriteTransferFiles(state_, files, &hooks);
    EXPECT_EQ(order, std::vector<std::string>(paths.begin(),
                                              paths.begin() + std::min(fail_at + 1, paths.size())))
        << "byte order of the paths";
    if (fail_at < paths.size()) {
      ASSERT_FALSE(r) << fail_at;
      EXPECT_EQ(Text(r.error()), "disk full");
    } else {
      ASSERT_TRUE(r);
      for (const auto& p : paths) {
        EXPECT_EQ(*base::ReadFile(p), "new " + base::paths::Base(p));
        // Written files end up with mode 0600 whatever they had before, a.json going from 0644 to
        // 0600, which is why the rollback must bring back modes as well as bytes.
        EXPECT_EQ(Mode(p), 0600u) << p;
      }
      ASSERT_TRUE(r->Rollback());
    }
    // Failed or rolled back: everything as it was, modes included, new files gone.
    EXPECT_EQ(*base::ReadFile(paths[0]), "old a") << fail_at;
    EXPECT_EQ(Mode(paths[0]), 0644u);
    EXPECT_EQ(*base::ReadFile(paths[1]), "old b");
    EXPECT_EQ(Mode(paths[1]), 0600u);
    EXPECT_EQ(*base::ReadFile(paths[4]), "old e");
    EXPECT_EQ(Mode(paths[4]), 0640u);
    EXPECT_FALSE(*base::Exists(paths[2])) << fail_at;
    EXPECT_FALSE(*base::Exists(paths[3])) << fail_at;
    EXPECT_TRUE(Leftovers(state_).empty());
  }
}

TEST_F(TransferFiles, ARealWriteFailureRollsBackToo) {
  // The last destination's directory cannot be made: a file stands in its place.
  ASSERT_TRUE(base::WriteFile(state_ + "/a.json", "old a"));
  ASSERT_TRUE(base::WriteFile(state_ + "/z", "a file"));
  auto r = WriteTransferFiles(state_, {{state_ + "/a.json", "new"}, {state_ + "/z/x.json", "x"}});
  // The error here comes from the file system rather than from a hook, so its text is not
  // compared; what counts is that a.json is as before and nothing staged remains.
  ASSERT_FALSE(r);
  EXPECT_EQ(*base::ReadFile(state_ + "/a.json"), "old a");
  EXPECT_TRUE(Leftovers(state_).empty());
}

TEST_F(TransferFiles, DestinationChecksStopEverythingBeforeTheFirstWrite) {
  ASSERT_TRUE(base::WriteFile(At("target"), "outside"));
  ASSERT_EQ(::symlink(At("target").c_str(), (state_ + "/z.json").c_str()), 0);
  // a.json comes before z.json in byte order, so a writer that checked each path just before
  // writing it would have created a.json. Its absence shows that the checks for the whole set come
  // first.
  auto r = WriteTransferFiles(state_, {{state_ + "/a.json", "new"}, {state_ + "/z.json", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(Text(r.error()), "configuration destination must not be a symlink");
  EXPECT_FALSE(*base::Exists(state_ + "/a.json"));
  EXPECT_EQ(*base::ReadFile(At("target")), "outside");

  // A destination outside the state directory is checked against its own directory only:
  // a link above that directory does not matter.
  ASSERT_TRUE(base::MkdirAll(At("elsewhere/real/sub")));
  ASSERT_EQ(::symlink(At("elsewhere/real").c_str(), At("elsewhere/via").c_str()), 0);
  // The link "via" is two levels above the file. The directory directly holding it, "sub", is a
  // real one, so the write goes through and lands under "real".
  auto out = WriteTransferFiles(state_, {{At("elsewhere/via/sub/agents.json"), "{}"}});
  ASSERT_TRUE(out) << Text(out.error());
  EXPECT_EQ(*base::ReadFile(At("elsewhere/real/sub/agents.json")), "{}");
}

// What a crash leaves at each moment of an import (the state directory copied as it stands just
// before each destination is written, and after the last) is put back whole by the recovery at
// the next start, modes included; a second recovery finds nothing to do. After a commit the
// import stands.
TEST_F(TransferFiles, RecoveryPutsBackAnImportCutAtAnyWrite) {
  // The names are in byte order, the order of the writes, and c/new.json is the one that has no
  // earlier version.
  const std::vector<std::string> names = {"a.json", "b.json", "c/new.json", "d.json"};
  ASSERT_TRUE(base::WriteFile(state_ + "/a.json", "old a", 0644));
  ASSERT_TRUE(base::WriteFile(state_ + "/b.json", "old b", 0640));
  ASSERT_TRUE(base::WriteFile(state_ + "/d.json", "old d", 0600));
  ASSERT_TRUE(base::WriteFile(state_ + "/kept-by-its-owner.json", "old p", 0644));
  std::map<std::string, std::string> files;
  for (const auto& n : names) files[state_ + "/" + n] = "new " + n;
  // A crash image: every file of the state directory as it is at that moment.
  std::vector<std::string> images;
  auto image = [&] {
    // The images lie beside the state directory, not in it, or each copy would contain the earlier
    // ones. The count before the push gives the names crash-0, crash-1 and so on.
    const std::string dir = At("crash-" + std::to_string(images.size()));
    std::error_code ec;
    std::filesystem::copy(
        state_, dir,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        ec);
    EXPECT_FALSE(ec) << ec.message();
    images.push_back(dir);
  };
  TransferWriteHooks hooks{.before_write = [&](const std::string&) -> base::Status {
    image();
    return {};
  }};
  // The last argument names a file that the writer does not write but keeps a copy of, as
  // ImportConfig does for the preferences file.
  auto staged = WriteTransferFiles(state_, files, &hooks, {state_ + "/kept-by-its-owner.json"});
  ASSERT_TRUE(staged) << Text(staged.error());
  // The test plays the owner and replaces its file after the staging. Only the last image holds
  // "new p", so only there does the recovery have to undo this change.
  ASSERT_TRUE(base::WriteFile(state_ + "/kept-by-its-owner.json", "new p"));
  image();  // every file written, not yet committed
  // Four destinations give four images before a write, plus the one taken after the last.
  ASSERT_EQ(images.size(), names.size() + 1);
  for (const std::string& dir : images) {
    ASSERT_TRUE(RecoverTransferImport(dir)) << dir;
    EXPECT_EQ(*base::ReadFile(dir + "/a.json"), "old a") << dir;
    EXPECT_EQ(Mode(dir + "/a.json"), 0644u) << dir;
    EXPECT_EQ(*base::ReadFile(dir + "/b.json"), "old b") << dir;
    EXPECT_EQ(Mode(dir + "/b.json"), 0640u) << dir;
    EXPECT_EQ(*base::ReadFile(dir + "/d.json"), "old d") << dir;
    EXPECT_EQ(*base::ReadFile(dir + "/kept-by-its-owner.json"), "old p") << dir;
    EXPECT_FALSE(*base::Exists(dir + "/c/new.json")) << dir;
    EXPECT_TRUE(Leftovers(dir).empty()) << dir << ": " << Leftovers(dir).front();
    EXPECT_TRUE(RecoverTransferImport(dir));
    EXPECT_EQ(*base::ReadFile(dir + "/a.json"), "old a") << dir;
  }
  // Committed: the new files stand, nothing of the import is left, and a restart keeps them.
  ASSERT_TRUE(staged->Commit());
  for (const auto& n : names) EXPECT_EQ(*base::ReadFile(state_ + "/" + n), "new " + n);
  EXPECT_TRUE(Leftovers(state_).empty());
  ASSERT_TRUE(RecoverTransferImport(state_));
  EXPECT_EQ(*base::ReadFile(state_ + "/a.json"), "new a.json");
  // A second import while a journal is left waits for the recovery.
  ASSERT_TRUE(base::WriteFile(state_ + "/.velnor-import-journal.json", "{}"));
  // The destination itself would be acceptable; the journal lying in the state directory is enough
  // to refuse the import, even with an empty object in it.
  auto blocked = WriteTransferFiles(state_, {{state_ + "/a.json", "x"}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(Text(blocked.error()), "an earlier configuration import is unfinished");
}

// A crash in the middle of writing the copy kept of a file its owner writes leaves that copy's
// temporary sibling; the recovery clears it with the rest.
TEST_F(TransferFiles, RecoveryClearsACopyCutInItsWrite) {
  ASSERT_TRUE(base::WriteFile(state_ + "/a.json", "old a", 0644));
  ASSERT_TRUE(base::WriteFile(state_ + "/kept-by-its-owner.json", "old p", 0644));
  auto staged = WriteTransferFiles(state_, {{state_ + "/a.json", "new a"}}, nullptr,
                                   {state_ + "/kept-by-its-owner.json"});
  ASSERT_TRUE(staged) << Text(staged.error());
  std::string kept;
  // The name of the kept copy is not known in advance, only that it has the staging prefix and
  // ends in the owner's file name, so it is searched for.
  for (const std::string& p : Leftovers(state_)) {
    if (p.ends_with("-kept-by-its-owner.json")) kept = p;
  }
  ASSERT_FALSE(kept.empty());
  // As the kill found it: the copy not yet renamed into place.
  ASSERT_TRUE(base::Rename(kept, kept + ".tmp-0123456789abcdef"));
  // The import was never committed, so this one call has to restore a.json and also clear the
  // renamed copy. That file still has the staging prefix, so Leftovers would report it.
  ASSERT_TRUE(RecoverTransferImport(state_));
  EXPECT_EQ(*base::ReadFile(state_ + "/a.json"), "old a");
  EXPECT_TRUE(Leftovers(state_).empty()) << Leftovers(state_).front();
}

}  // namespace
}  // namespace velnor::api
