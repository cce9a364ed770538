// The file use cases over real roots in temporary directories: the tree, reads inside and
// outside the root, uploads, file operations with their guards (links leaving the root among
// them), blank files and revision-guarded editing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"
#include "testing/testutil/git_cli.h"

namespace velnor::usecase {
namespace {

namespace paths = base::paths;

// A reader over a text; fails after fail_after bytes when that is set.
ByteReader TextReader(std::string text, int64_t fail_after = -1) {
  // Both the text and the read position sit behind shared pointers because ByteReader is a
  // std::function, which may be copied. Each copy then goes on from the same position instead of
  // starting the text again, and the lambda can advance the position without being mutable.
  auto held = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<size_t>(0);
  return [=](char* buf, size_t n) -> base::Result<size_t> {
    // The check comes before any copying, so fail_after bytes are handed out first and the call
    // after them fails. Zero fails on the first read; the default of -1 never fails.
    if (fail_after >= 0 && *at >= static_cast<size_t>(fail_after)) {
      return base::Unexpected(base::NewError("connection reset"));
    }
    // At the end of the text this leaves 0, which is how a ByteReader reports its end. A
    // fail_after beyond the text is thus never reached: 5 bytes with a limit of 10 give 5, then 0.
    n = std::min(n, held->size() - *at);
    // Clips the read so that the failure falls exactly on the limit whatever buffer size the
    // caller uses. The subtraction cannot wrap, since a position at or past the limit has already
    // returned above.
    if (fail_after >= 0) n = std::min(n, static_cast<size_t>(fail_after) - *at);
    std::copy_n(held->data() + *at, n, buf);
    *at += n;
    return n;
  };
}

// The day in local time, to match the dated upload directory. A UTC date would name another day
// for some hours wherever the zone has an offset.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The date takes ten characters and a terminator, so it fits; strftime leaves the buffer's
  // contents unspecified when it does not.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return date;
}

// Builds a new directory tree, registry and service for each test, so links, uploads and deletions
// of one test are not seen by the next. Three roots are registered: "proj", the one most tests
// use; "homeproj", with its metadata under the home directory; and "nested", which lies inside
// proj.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: At() dereferences tmp_, and the paths below are built with it.
    tmp_.emplace(*base::TempDir::Create("velnor-files-"));
    home_ = At("home");
    state_ = At("state");
    // "outside" is a sibling of proj, so "../outside" from the root leads to a directory that
    // exists. Refusals of it therefore come from the root check and not from a missing path.
    for (const auto& d :
         {home_, state_, At("proj/src/sub"), At("proj/nested"), At("outside"), At("homeproj")}) {
      ASSERT_TRUE(base::MkdirAll(d));
    }
    root_ = fs::NewRootInfo("proj", "proj", At("proj"));
    // Set before the root is handed to the manager and the registry, so that both are given it
    // with its home directory.
    root_.home_dir = home_;
    store_ = session::NewManager(root_, config::Environment(state_, home_));
    reg_ = std::make_unique<testing::MultiRootRegistry>(root_, store_);
    reg_->with_watcher = false;
    // A root whose metadata lives under the home directory, and one nested inside proj.
    home_root_ = fs::NewRootInfo("homeproj", "homeproj", At("homeproj"));
    // Both fields are set before EnsureMetaDir, which has to make the directory under the home and
    // not at homeproj/.velnor; the upload test checks that the latter does not appear.
    home_root_.meta_location = "home";
    home_root_.home_dir = home_;
    ASSERT_TRUE(home_root_.EnsureMetaDir());
    reg_->Add(home_root_, session::NewManager(home_root_, config::Environment(state_, home_)));
    // Needed only as a root that operations on proj must not remove or move, so it has no session
    // manager.
    reg_->Add(fs::NewRootInfo("nested", "nested", At("proj/nested")), nullptr);
    svc_.emplace(reg_.get());
  }
  std::string At(std::string_view rel) { return paths::Join({tmp_->path(), rel}); }
  void Write(std::string_view rel, std::string_view data) {
    // A failed ASSERT in a helper ends the helper alone: the calling test is marked failed but
    // goes on.
    ASSERT_TRUE(base::WriteFile(At(rel), data));
  }
  // The name stands before the destination, so a move passes "" for the name. The root comes last
  // because nearly all calls use proj.
  base::Status Op(std::string path, std::string action, std::string name = "",
                  std::string dest = "", std::string root = "proj") {
    return svc_->OperateFile({.root = root,
                              .path = std::move(path),
                              .action = std::move(action),
                              .name = std::move(name),
                              .destination = std::move(dest)});
  }
  // Success gives an empty text, so comparing with an expected message also fails when a call that
  // should be refused goes through.
  std::string Err(const base::Status& st) { return st ? "" : st.error().Message(); }
  template <class T>
  std::string Err(const base::Result<T>& r) {
    return r ? "" : r.error().Message();
  }

  // Members are destroyed in reverse order, and the order here counts: svc_ holds a raw pointer to
  // the registry and goes first, while tmp_ outlives everything that works inside its directory.
  std::optional<base::TempDir> tmp_;
  std::string home_, state_;
  fs::RootInfo root_, home_root_;
  std::shared_ptr<session::Manager> store_;
  std::unique_ptr<testing::MultiRootRegistry> reg_;
  std::optional<Service> svc_;
  base::Context ctx_ = base::Background();
};

TEST_F(FilesTest, TreeListsInsideTheRootOnly) {
  Write("proj/b.txt", "b");
  Write("proj/a.txt", "a");
  // An empty path and "." both mean the root itself.
  for (const std::string dir : {"", "."}) {
    auto entries = svc_->ListTree(ctx_, "proj", dir);
    ASSERT_TRUE(entries) << Err(entries);
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    // Directories come before files, each group by name. The files were written as b, then a, so
    // the order is not that of creation.
    EXPECT_EQ(names, (std::vector<std::string>{"nested", "src", "a.txt", "b.txt"}));
  }
  // An entry's path is relative to the root, not to the listed directory.
  EXPECT_EQ((*svc_->ListTree(ctx_, "proj", "src"))[0].path, "src/sub");
  EXPECT_EQ(Err(svc_->ListTree(ctx_, "proj", "../outside")), "path outside root");
  // A path inside the root that does not exist keeps its not-exist error, distinct from the
  // refusal above.
  EXPECT_TRUE(base::IsNotExist(svc_->ListTree(ctx_, "proj", "gone").error()));
  EXPECT_NE(Err(svc_->ListTree(ctx_, "nope", "")).find("root not found"), std::string::npos);
  // A service without a registry reports an error instead of dereferencing null.
  EXPECT_EQ(Err(Service(nullptr).ListTree(ctx_, "proj", "")), "services not configured");
}

TEST_F(FilesTest, ReadsRootFilesWithProvenanceAndOutsideFilesByAbsolutePath) {
  Write("proj/src/a.go", "package a\n");
  auto s = store_->Create(ctx_, {.type = "chat", .agent = "claude", .name = "Fix a"});
  ASSERT_TRUE(s);
  // Two sessions are recorded for one file: one that the store knows and one that it does not. The
  // entries come back in this order.
  ASSERT_TRUE(root_.UpdateFileMeta("src/a.go", (*s)->key, "agent"));
  ASSERT_TRUE(root_.UpdateFileMeta("src/a.go", "gone-session", "agent"));

  auto r = svc_->ReadFile(ctx_, "proj", "src/a.go", 1 << 20, 0, "");
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->content, "package a\n");
  EXPECT_EQ(r->root, "proj");
  ASSERT_EQ(r->file_meta.size(), 2u);
  // Neither the name nor "claude" was given to UpdateFileMeta; both are looked up through the
  // session key at read time.
  EXPECT_EQ(r->file_meta[0].session_name, "Fix a");
  EXPECT_EQ(r->file_meta[0].agent, "claude");
  EXPECT_EQ(r->file_meta[1].source_session, "gone-session");
  EXPECT_EQ(r->file_meta[1].session_name, "");  // a session that is gone leaves the entry

  Write("outside/notes.md", "# notes");
  // Only an absolute path may leave the root: the relative "../outside/notes.md" below is refused
  // although it names the same file. The ".." inside this path must be gone from the path that
  // comes back.
  auto out = svc_->ReadFile(ctx_, "proj", At("outside/../outside/notes.md"), 0, 0, "full");
  ASSERT_TRUE(out) << Err(out);
  EXPECT_EQ(out->content, "# notes");
  EXPECT_EQ(out->root, "proj");
  EXPECT_EQ(out->path, At("outside/notes.md"));
  // Provenance belongs to files of the root, so a file outside it carries none, even though the
  // result still names the root it was asked through.
  EXPECT_TRUE(out->file_meta.empty());
  // An absolute path inside the root reads as the root's file.
  EXPECT_EQ(svc_->ReadFile(ctx_, "proj", At("proj/src/a.go"), 0, 0, "")->path, "src/a.go");

  EXPECT_EQ(Err(svc_->ReadFile(ctx_, "proj", "", 0, 0, "")), "path required");
  EXPECT_EQ(Err(svc_->ReadFile(ctx_, "proj", "../outside/notes.md", 0, 0, "")),
            "path outside root");
  EXPECT_TRUE(base::IsNotExist(svc_->ReadFile(ctx_, "proj", "nope.txt", 0, 0, "").error()));
}

TEST_F(FilesTest, RawOpenAndStatusNameTheFileAsTheClientSeesIt) {
  Write("proj/src/a.bin", "0123456789");
  Write("outside/o.txt", "xyz");
  // The path comes back in the form a client can send again: relative for a file inside the root,
  // absolute for one outside.
  auto raw = svc_->OpenFileRaw(ctx_, "proj", "src/a.bin");
  ASSERT_TRUE(raw) << Err(raw);
  EXPECT_EQ(raw->path, "src/a.bin");
  EXPECT_EQ(raw->info.size, 10);
  EXPECT_EQ(*raw->file.ReadAll(), "0123456789");
  auto raw_out = svc_->OpenFileRaw(ctx_, "proj", At("outside/o.txt"));
  ASSERT_TRUE(raw_out) << Err(raw_out);
  EXPECT_EQ(raw_out->path, At("outside/o.txt"));

  auto st = svc_->GetFileInfo(ctx_, "proj", At("outside/o.txt"));
  ASSERT_TRUE(st) << Err(st);
  EXPECT_EQ(st->name, "o.txt");
  EXPECT_EQ(st->size, 3);
  // Compared in nanoseconds, so a modification time rounded to seconds on the way would fail here.
  EXPECT_EQ(st->mtime.UnixNanos(), base::Stat(At("outside/o.txt"))->mtime_ns);
  // A directory can be opened on POSIX systems, so the refusal needs a check of its own.
  EXPECT_EQ(Err(svc_->OpenFileRaw(ctx_, "proj", "src")), "path is a directory");
  EXPECT_EQ(Err(svc_->GetFileInfo(ctx_, "proj", "")), "path required");
}

TEST_F(FilesTest, UploadsGetFreeNamesInTheDatedDirectory) {
  // The files are moved in and a reader is read once to its end, so each call needs newly built
  // readers.
  auto up = [&](std::string root, std::string dir, std::vector<UploadFile> files) {
    return svc_->SaveUploadedFiles(ctx_, root, dir, std::move(files));
  };
  const std::string day = ".velnor/upload/" + Today();
  // A directory of blanks counts as none given, so the file goes to the dated directory just as
  // with "".
  auto first = up("proj", " ", {{"report.pdf", "", TextReader("%PDF")}});
  ASSERT_TRUE(first) << Err(first);
  // One call covers three cases: a taken name, a Windows path whose directories are dropped while
  // its declared type loses its case and parameters, and an unknown extension without a declared
  // type, which falls back to application/octet-stream.
  auto second = up("proj", "",
                   {{"report.pdf", "", TextReader("%PDF-2")},
                    {"..\\..\\x.txt", "Text/Plain; charset=utf-8", TextReader("x")},
                    {"blob.unknownext", "", TextReader("")}});
  ASSERT_TRUE(second) << Err(second);
  EXPECT_EQ((*first)[0].path, day + "/report.pdf");
  EXPECT_EQ((*first)[0].mime, "application/pdf");
  EXPECT_EQ((*first)[0].size, 4);
  EXPECT_TRUE((*first)[0].agent_path.empty());  // the metadata is inside the root
  EXPECT_EQ((*second)[0].path, day + "/report (1).pdf");
  EXPECT_EQ((*second)[1].name, "x.txt");
  EXPECT_EQ((*second)[1].mime, "text/plain");
  EXPECT_EQ((*second)[2].mime, "application/octet-stream");
  // The second upload lies beside the first under its own name, with its own content.
  EXPECT_EQ(*base::ReadFile(At("proj/" + day + "/report (1).pdf")), "%PDF-2");

  // A directory given by the client; a (1) already taken gives (2); README has no extension.
  Write("proj/src/a.txt", "");
  Write("proj/src/a (1).txt", "");
  // The second README must see the one saved just before it in the same call, so free names are
  // found file by file and not once for the whole list.
  auto named = up("proj", "src",
                  {{"a.txt", "", TextReader("new")},
                   {"README", "", TextReader("")},
                   {"README", "", TextReader("")}});
  ASSERT_TRUE(named) << Err(named);
  EXPECT_EQ((*named)[0].path, "src/a (2).txt");
  EXPECT_EQ((*named)[2].path, "src/README (1)");

  // Metadata kept in the home directory: the agent is given the absolute path.
  auto home = up("homeproj", "", {{"shot.png", "", TextReader("png")}});
  ASSERT_TRUE(home) << Err(home);
  // The client still gets the ".velnor/..." form although no such directory exists in the project;
  // agent_path carries the real location.
  EXPECT_EQ((*home)[0].path, day + "/shot.png");
  EXPECT_EQ((*home)[0].agent_path,
            paths::Join({home_root_.MetaDir(), "upload", Today(), "shot.png"}));
  EXPECT_EQ(*base::ReadFile((*home)[0].agent_path), "png");
  EXPECT_FALSE(base::Stat(At("homeproj/.velnor")));

  // The third file fails: the first two stay, the partial one is removed.
  auto broken = up("proj", "drop",
                   {{"1.txt", "", TextReader("one")},
                    {"2.txt", "", TextReader("two")},
                    {"3.txt", "", TextReader(std::string(600 << 10, 'z'), 300 << 10)}});
  // The third reader hands out 300 KiB (307200 bytes) of its 600 and then fails, so the error
  // falls in the middle of a file and not on its first read.
  ASSERT_FALSE(broken);
  EXPECT_EQ(apperr::Classify(broken.error())->op, "write");
  // Exactly two entries: neither 3.txt nor a temporary file may be left behind.
  EXPECT_EQ(base::ReadDir(At("proj/drop"))->size(), 2u);

  // An empty list, a null reader and a name with nothing left once blanks and separators are
  // dropped are each refused with a message of their own.
  EXPECT_EQ(Err(up("proj", "", {})), "files required");
  EXPECT_EQ(Err(up("proj", "", {{"a.txt", "", nullptr}})), "file reader required");
  EXPECT_EQ(Err(up("proj", "", {{" / ", "", TextReader("")}})), "file name required");
  EXPECT_EQ(Err(up("proj", "../outside", {{"a.txt", "", TextReader("")}})), "path outside root");
  EXPECT_EQ(Err(up("proj", At("outside"), {{"a.txt", "", TextReader("")}})), "path outside root");

  // A metadata directory planted as a link out of the root takes no upload, by default or named.
  ASSERT_TRUE(base::MkdirAll(At("planted")));
  // The link stands where the root's metadata directory would be, so a plain join of paths would
  // write into "outside".
  ASSERT_EQ(symlink(At("outside").c_str(), At("planted/.velnor").c_str()), 0);
  reg_->Add(fs::NewRootInfo("planted", "planted", At("planted")), nullptr);
  // Reaches the link by default, by name and through a directory below it. Each must give the
  // metadata error and not the general "path outside root".
  for (std::string dir : {"", ".velnor", ".velnor/x"}) {
    auto r = up("planted", dir, {{"a.txt", "", TextReader("a")}});
    ASSERT_FALSE(r) << dir;
    EXPECT_TRUE(base::Is(r.error(), fs::kErrMetaDirOutsideRoot)) << dir << ": " << Err(r);
  }
  // This test writes nothing to "outside" itself, so any entry here would have come through the
  // link.
  EXPECT_TRUE(base::ReadDir(At("outside"))->empty());
}

// An upload into the metadata directory of a repository keeps that directory out of its git, also
// when the upload is what makes it.
TEST_F(FilesTest, UploadsKeepTheMetadataOutOfTheRepositorysGit) {
  // The repository is made before any upload, so .velnor does not exist yet and the upload has to
  // make it and hide it from git.
  ASSERT_TRUE(testutil::Git(At("proj"), {"init", "-q"}));
  auto up = svc_->SaveUploadedFiles(ctx_, "proj", "", {{"shot.png", "", TextReader("png")}});
  ASSERT_TRUE(up) << Err(up);
  // Shows that the file is really there; without this, an empty git status could simply mean that
  // nothing was saved.
  ASSERT_TRUE(base::Stat(At("proj/" + (*up)[0].path)));
  // Listing all untracked files shows each one under .velnor. A failing git command gives
  // "<failed>" and not an empty text, so it cannot pass for a clean status.
  EXPECT_EQ(testutil::Git(At("proj"), {"status", "--porcelain", "--untracked-files=all", ".velnor"})
                .value_or("<failed>"),
            "");
}

// A directory link inside the root leads where it leads: uploads and blank files go there only
// when that is still inside the root, as the file operations require.
TEST_F(FilesTest, UploadsAndBlankFilesDoNotFollowLinksOutOfTheRoot) {
  // Three links: "out" leaves the root by an absolute target, "src-link" stays inside, and "up" is
  // relative to the directory that holds it, so from proj/src its "../../outside" leaves the root
  // too.
  ASSERT_EQ(symlink(At("outside").c_str(), At("proj/out").c_str()), 0);
  ASSERT_EQ(symlink(At("proj/src").c_str(), At("proj/src-link").c_str()), 0);
  ASSERT_EQ(symlink("../../outside", At("proj/src/up").c_str()), 0);
  // "out/new/deeper" does not exist yet, so the check has to resolve the part that does.
  // "src-link/up/x" goes through a harmless link first and leaves the root only at the second.
  for (const std::string dir : {"out", "out/new/deeper", "src/up", "src-link/up/x"}) {
    auto up = svc_->SaveUploadedFiles(ctx_, "proj", dir, {{"a.txt", "", TextReader("a")}});
    EXPECT_EQ(Err(up), "path outside root") << dir;
    EXPECT_EQ(Err(svc_->CreateBlankFile("proj", dir, "b.md")), "path outside root") << dir;
  }
  // Also catches directories made before the refusal, such as "new" inside "outside".
  EXPECT_TRUE(base::ReadDir(At("outside"))->empty());

  // A link that stays inside the root is followed.
  auto up =
      svc_->SaveUploadedFiles(ctx_, "proj", "src-link/sub/new", {{"a.txt", "", TextReader("a")}});
  ASSERT_TRUE(up) << Err(up);
  // The path keeps the link's name as the client gave it, while the file itself lies under src.
  EXPECT_EQ((*up)[0].path, "src-link/sub/new/a.txt");
  EXPECT_EQ(*base::ReadFile(At("proj/src/sub/new/a.txt")), "a");
  auto blank = svc_->CreateBlankFile("proj", "src-link", "b.md");
  ASSERT_TRUE(blank) << Err(blank);
  EXPECT_EQ(*blank, "src-link/b.md");
  EXPECT_TRUE(base::Stat(At("proj/src/b.md")));
}

TEST_F(FilesTest, UploadNamesAndTypes) {
  // Both kinds of separator count on every platform and a trailing one is ignored. A name that
  // comes out empty is one that SaveUploadedFiles refuses with "file name required".
  const std::pair<std::string, std::string> names[] = {
      {"  notes.txt ", "notes.txt"},
      {"a/b/c.md", "c.md"},
      {"C:\\Users\\x\\d.txt", "d.txt"},
      {"dir/", "dir"},
      {".", ""},
      {"\\", ""},
      {"", ""},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(internal::SanitizeUploadName(in), want) << in;
  EXPECT_EQ(internal::DisambiguateUploadName("notes.txt", 2), "notes (2).txt");
  // The number goes before the last extension only, so "a.tar.gz" becomes "a.tar (1).gz".
  EXPECT_EQ(internal::DisambiguateUploadName("a.tar.gz", 1), "a.tar (1).gz");
  // A valid declared type wins over the extension; one that does not parse, as below, leaves the
  // choice to the extension.
  EXPECT_EQ(internal::UploadMimeType("a.txt", "image/PNG; q=1"), "image/png");
  EXPECT_EQ(internal::UploadMimeType("a.json", "not a type"), "application/json");
}

TEST_F(FilesTest, OperationsRefuseWhatTheyMustNotTouch) {
  Write("proj/a.txt", "a");
  Write("proj/b.txt", "b");
  Write("proj/src/s.txt", "s");
  Write("outside/secret", "keep");
  // One link to a directory and one to a file, both leaving the root. What lies behind the first
  // must be out of reach, while the second may itself be removed, as the end of the test shows.
  ASSERT_EQ(symlink(At("outside").c_str(), At("proj/src/out").c_str()), 0);
  ASSERT_EQ(symlink(At("outside/secret").c_str(), At("proj/secret-link").c_str()), 0);
  // A metadata directory planted as a link out of the root.
  ASSERT_EQ(symlink(At("outside").c_str(), At("proj/.velnor").c_str()), 0);

  // Each row is an operation that must be refused and its exact message. The name with a zero byte
  // is built with its length, since the bare literal would end at the zero and arrive as the valid
  // name "x".
  struct Case {
    std::string path, action, name, dest, want;
  } cases[] = {
      {".", "delete", "", "", "cannot modify project root"},
      {"", "delete", "", "", "cannot modify project root"},
      {At("proj"), "delete", "", "", "cannot modify project root"},
      {"../outside/secret", "delete", "", "", "path outside root"},
      {At("outside/secret"), "delete", "", "", "path outside root"},
      // A link in the parent that leaves the root.
      {"src/out/secret", "delete", "", "", "path outside root"},
      {"src/out/secret", "rename", "x", "", "path outside root"},
      {".velnor/secret", "delete", "", "", "path outside root"},
      {"a.txt", "move", "", At("proj/src/out"), "path outside root"},
      {"a.txt", "move", "", At("outside"), "path outside root"},
      {"nested", "delete", "", "", "cannot modify a project root or its ancestor"},
      {"a.txt", "rename", "a.txt", "", "source and destination are identical"},
      {"a.txt", "rename", "..", "", "invalid name"},
      {"a.txt", "rename", "x/y", "", "invalid name"},
      {"a.txt", "rename", "x\\y", "", "invalid name"},
      {"a.txt", "rename", std::string("x\0y", 3), "", "invalid name"},
      {"a.txt", "rename", "   ", "", "invalid name"},
      {"src", "move", "", At("proj/src/sub"), "cannot move a directory into itself"},
      {"src", "move", "", At("proj/src"), "cannot move a directory into itself"},
      {"a.txt", "move", "", "src", "absolute destination directory required"},
      {"a.txt", "move", "", At("proj/b.txt"), "destination is not a directory"},
      {"a.txt", "move", "", At("proj"), "source and destination are identical"},
      {"a.txt", "copy", "", "", "unsupported file operation"},
  };
  // No row may change anything, so all can share one tree in any order; the file contents are
  // compared after the loop.
  for (const Case& c : cases) {
    EXPECT_EQ(Err(Op(c.path, c.action, c.name, c.dest)), c.want) << c.action << " " << c.path;
  }
  // Another root inside this one, by its absolute path; a link to it is only a link.
  ASSERT_EQ(symlink(At("proj/nested").c_str(), At("proj/src/to-nested").c_str()), 0);
  EXPECT_EQ(Err(Op(At("proj/nested"), "delete")), "cannot modify a project root or its ancestor");
  // The trailing slash matters: the system would resolve such a path to the directory behind the
  // link. Only the link may go, and the nested root must still stand.
  ASSERT_TRUE(Op("src/to-nested/", "delete"));
  EXPECT_TRUE(base::Stat(At("proj/nested")));
  EXPECT_TRUE(base::IsNotExist(Op("missing.txt", "delete").error()));
  // A POSIX rename replaces an existing file silently, so both contents are checked below as well
  // as the error.
  auto clash = Op("a.txt", "rename", "b.txt");
  EXPECT_TRUE(base::IsExist(clash.error())) << Err(clash);
  EXPECT_EQ(*base::ReadFile(At("proj/a.txt")), "a");
  EXPECT_EQ(*base::ReadFile(At("proj/b.txt")), "b");
  EXPECT_EQ(*base::ReadFile(At("outside/secret")), "keep");

  // A link inside the root is removed as a link; its target stays.
  ASSERT_TRUE(Op("secret-link", "delete"));
  // Lstat looks at the link itself; Stat would follow it and also fail if only the target were
  // gone.
  EXPECT_FALSE(base::Lstat(At("proj/secret-link")));
  EXPECT_EQ(*base::ReadFile(At("outside/secret")), "keep");
}

TEST_F(FilesTest, OperationsDeleteMoveAndRename) {
  Write("proj/a.txt", "a");
  Write("proj/src/sub/deep.txt", "d");
  ASSERT_TRUE(Op("a.txt", "rename", "c.txt"));
  EXPECT_EQ(*base::ReadFile(At("proj/c.txt")), "a");
  // An absolute source inside the root is accepted like a relative one. The destination names the
  // directory to move into, and the file keeps its name.
  ASSERT_TRUE(Op(At("proj/c.txt"), "move", "", At("proj/src/sub")));
  EXPECT_EQ(*base::ReadFile(At("proj/src/sub/c.txt")), "a");
  // The destination comes down to proj itself, so src/sub becomes proj/sub together with its
  // contents.
  ASSERT_TRUE(Op("src/sub", "move", "", At("proj/nested/../")));
  EXPECT_TRUE(base::Stat(At("proj/sub/deep.txt")));
  // The directory still holds deep.txt and c.txt, so the deletion has to be recursive.
  ASSERT_TRUE(Op("sub", "delete"));
  EXPECT_FALSE(base::Stat(At("proj/sub")));

  // ".velnor/..." of a root whose metadata lives in the home directory is that directory.
  const std::string meta = home_root_.MetaDir();
  ASSERT_TRUE(base::WriteFile(paths::Join({meta, "upload-x.txt"}), "m"));
  // The path goes through the root's metadata location, since homeproj has no .velnor of its own.
  ASSERT_TRUE(Op(".velnor/upload-x.txt", "rename", "renamed.txt", "", "homeproj"));
  EXPECT_TRUE(base::Stat(paths::Join({meta, "renamed.txt"})));
  ASSERT_TRUE(Op(".velnor/renamed.txt", "delete", "", "", "homeproj"));
  EXPECT_FALSE(base::Stat(paths::Join({meta, "renamed.txt"})));
}

TEST_F(FilesTest, BlankFilesAreCreatedOnce) {
  auto first = svc_->CreateBlankFile("proj", "src", "notes.md");
  ASSERT_TRUE(first) << Err(first);
  EXPECT_EQ(*first, "src/notes.md");
  EXPECT_EQ(base::Stat(At("proj/src/notes.md"))->size, 0);
  // A second call must fail and not truncate the file that is already there.
  EXPECT_TRUE(base::IsExist(svc_->CreateBlankFile("proj", "src", "notes.md").error()));
  EXPECT_EQ(*svc_->CreateBlankFile("proj", "", "top.md"), "top.md");
  // Unlike an upload name, a name with a directory part is refused and not shortened: "a/b" is an
  // error here, while an uploaded "a/b/c.md" is saved as "c.md".
  for (const std::string& bad :
       std::vector<std::string>{"", " ", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_EQ(Err(svc_->CreateBlankFile("proj", "", bad)), "invalid file name") << bad;
  }
  // The name is checked before anything else.
  EXPECT_EQ(Err(Service(nullptr).CreateBlankFile("proj", "", "..")), "invalid file name");
  EXPECT_EQ(Err(svc_->CreateBlankFile("proj", "../outside", "x.md")), "path outside root");
}

TEST_F(FilesTest, EditingGoesThroughTheRevision) {
  Write("proj/src/e.txt", "one\n");
  auto s = store_->Create(ctx_, {.type = "chat", .agent = "codex", .name = "Edit"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(root_.UpdateFileMeta("src/e.txt", (*s)->key, "agent"));
  auto r = svc_->ReadEditableFile(ctx_, "proj", "src/e.txt");
  ASSERT_TRUE(r) << Err(r);
  EXPECT_FALSE(r->revision.empty());
  ASSERT_EQ(r->file_meta.size(), 1u);
  // As with a plain read, the agent comes from the session behind the recorded key.
  EXPECT_EQ(r->file_meta[0].agent, "codex");

  auto saved = svc_->WriteEditableFile("proj", "src/e.txt", "two\n", r->revision);
  ASSERT_TRUE(saved) << Err(saved);
  // The save returns the revision of the new content, which the next save has to present.
  EXPECT_NE(saved->revision, r->revision);
  // Presents the revision from before the first save, as a second editor would who had opened the
  // file earlier. The content check below shows that a conflict writes nothing.
  auto stale = svc_->WriteEditableFile("proj", "src/e.txt", "three\n", r->revision);
  EXPECT_EQ(Err(stale), "file_edit_conflict");
  EXPECT_EQ(*base::ReadFile(At("proj/src/e.txt")), "two\n");
}

}  // namespace
}  // namespace velnor::usecase
