// The command history: commands/history.db as the sqlite3 program reads it, and the merge with
// the shells' own history files from testdata/.
#include "server/internal/commandexec/history.h"

#include <string>

#include "gtest/gtest.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/platform/lookpath.h"
#include "server/internal/commandexec/internal/history.h"
#include "testing/testutil/git_cli.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/sqlite3_cli.h"

namespace velnor::commandexec {
namespace {

using internal::HistoryFiles;
using internal::ReadHistoryFile;

// Reduces candidates to their names, in order, so that a test can compare both content and
// ranking.
std::vector<std::string> Names(const std::vector<CommandCandidate>& c) {
  std::vector<std::string> out;
  for (const auto& x : c) out.push_back(x.name);
  return out;
}

// Gives each test its own project, home and state directories below one temporary directory, and a
// session manager over that project.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("velnor-history-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    root_dir_ = base::paths::Join({dir_->path(), "proj"});
    home_ = base::paths::Join({dir_->path(), "home"});
    for (const auto& p : {root_dir_, home_, base::paths::Join({dir_->path(), "state"})}) {
      ASSERT_TRUE(base::MkdirAll(p).has_value());
    }
    // The root's home is set to the same temporary home that Env hands out, so the store and the
    // history search agree on it.
    fs::RootInfo root = fs::NewRootInfo("proj", "proj", root_dir_);
    root.home_dir = home_;
    store_ = session::NewManager(root, Env());
  }
  // A test names the variables it needs, such as SHELL, HISTFILE or APPDATA; without them the
  // default paths below home_ are expected.
  config::Environment Env(config::Environment::Vars vars = {}) const {
    return config::Environment(base::paths::Join({dir_->path(), "state"}), home_, std::move(vars));
  }
  // Has to match the path openCommandHistoryDB builds, since the tests read the file from outside
  // through it.
  std::string Db() const {
    return base::paths::Join({store_->MetaDir(), "commands", "history.db"});
  }
  // Copies a fixture into the home directory.
  void Install(const std::string& fixture, std::initializer_list<std::string_view> rel) {
    // The path is relative, so the test must run in the directory that holds testdata.
    auto text = base::ReadFile(base::paths::Join({"testdata", fixture}));
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    std::vector<std::string> parts = {home_};
    for (auto r : rel) parts.emplace_back(r);
    const std::string path = base::paths::JoinList(parts);
    ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path)).has_value());
    ASSERT_TRUE(base::WriteFile(path, *text).has_value());
  }
  // Reads the database with a separate program, so the checks rest on what reached the file and
  // not on the code under test.
  std::optional<std::string> Sqlite3(const std::string& query) const {
    return testutil::Sqlite3Query(Db(), query);
  }

  // Declared first and therefore destroyed last: the store goes before the directory it works in.
  std::optional<base::TempDir> dir_;
  std::string root_dir_, home_;
  std::shared_ptr<session::Manager> store_;
};

// The three writes make two rows. The first two differ only in blanks around the command,
// directory and shell, and so fall on one key; the third has another shell.
TEST_F(HistoryTest, RecordsOneRowPerCommandCwdShellAndRootAsSqlite3SeesIt) {
  // The half second shows that fractions are stored, while t2 shows that a whole second is written
  // without one.
  const base::Time t1 = base::Time::FromUnix(1800000000, 500000000);
  const base::Time t2 = base::Time::FromUnix(1800000100);
  ASSERT_TRUE(UpsertCommandSuggestion(store_.get(), " make ", "", "/bin/bash", "proj", 0, 12, t1)
                  .has_value());
  ASSERT_TRUE(UpsertCommandSuggestion(store_.get(), "make", " ", " /bin/bash", "proj", 130, 40, t2)
                  .has_value());
  ASSERT_TRUE(
      UpsertCommandSuggestion(store_.get(), "make", "", "/bin/zsh", "proj", 0, 5, t1).has_value());
  // Nothing for a blank command or without a store.
  ASSERT_TRUE(UpsertCommandSuggestion(store_.get(), "  ", "", "sh", "proj", 0, 0, t1).has_value());
  ASSERT_TRUE(UpsertCommandSuggestion(nullptr, "ls", "", "sh", "proj", 0, 0, t1).has_value());

  // The writes above come before this check, so they are tested whatever it decides.
  VELNOR_REQUIRE_PROGRAM("sqlite3");
  auto rows = Sqlite3(
      "SELECT command, cwd, shell, root_id, use_count, success_count, last_exit_code, "
      "last_duration_ms, last_used_at FROM command_suggestions ORDER BY shell");
  ASSERT_TRUE(rows);
  // Ordered by shell, so bash comes first. Its row holds the exit code, duration and time of the
  // second run, and the key columns are stored trimmed.
  EXPECT_EQ(*rows,
            "make||/bin/bash|proj|2|2|130|40|2027-01-15T08:01:40Z\n"
            "make||/bin/zsh|proj|1|1|0|5|2027-01-15T08:00:00.5Z\n");
  auto schema = Sqlite3(".schema command_suggestions");
  ASSERT_TRUE(schema.has_value());
  EXPECT_NE(schema->find("PRIMARY KEY(command, cwd, shell, root_id)"), std::string::npos);

  // The upper-case "MAK" shows that letter case is ignored, and the limit 0 stands for 10.
  auto found = SearchCommandSuggestions(base::Background(), store_.get(), "proj", "MAK", 0);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  // The bash row leads because its last use is 100 seconds after t1. The blank directory appears
  // as ".".
  EXPECT_EQ((*found)[0], (CommandCandidate{"command", "make", ". · bash · 2 次使用"}));
  EXPECT_EQ((*found)[1].description, ". · zsh · 1 次使用");
  // No store: nothing, no error.
  auto none = SearchCommandSuggestions(base::Background(), nullptr, "proj", "", 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// The history of a repository's root stays out of its git, also when it is the first thing
// written into the metadata directory.
TEST_F(HistoryTest, TheHistoryStaysOutOfTheRootsGit) {
  // The repository must exist before the first write, because the commit hook of that write is
  // what is being tested.
  ASSERT_TRUE(testutil::Git(root_dir_, {"init", "-q"}));
  ASSERT_TRUE(UpsertCommandSuggestion(store_.get(), "make", "", "/bin/bash", "proj", 0, 12,
                                      base::Time::FromUnix(1800000000))
                  .has_value());
  // Without this check the empty status below would also hold if no database had been written at
  // all.
  ASSERT_TRUE(base::Stat(Db()));
  // Listing untracked files one by one would reveal the database. The fallback text keeps a failed
  // git call from passing as an empty status.
  EXPECT_EQ(testutil::Git(root_dir_, {"status", "--porcelain", "--untracked-files=all"})
                .value_or("<failed>"),
            "");
}

TEST_F(HistoryTest, OnlyThe200MostRecentRowsOfTheRootAreSearched) {
  // The oldest row is the only one matching "oldest"; 200 newer ones push it out.
  ASSERT_TRUE(UpsertCommandSuggestion(store_.get(), "oldest one", "", "sh", "proj", 0, 1,
                                      base::Time::FromUnix(1700000000))
                  .has_value());
  // The times rise with i, so "cmd 199" is the newest. All 200 are newer than the first row and
  // fill the query's limit exactly.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(UpsertCommandSuggestion(store_.get(), "cmd " + std::to_string(i), "", "sh", "proj",
                                        0, 1, base::Time::FromUnix(1700000100 + i))
                    .has_value());
  }
  // The newest row of all, and it matches the query, yet it belongs to another root. It would be
  // found if the root filter were missing.
  ASSERT_TRUE(UpsertCommandSuggestion(store_.get(), "oldest other root", "", "sh", "other", 0, 1,
                                      base::Time::FromUnix(1800000000))
                  .has_value());
  auto found = SearchCommandSuggestions(base::Background(), store_.get(), "proj", "oldest", 10);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  // The blanks around the root id are trimmed before the query, as they are when a row is written.
  auto newest = SearchCommandSuggestions(base::Background(), store_.get(), " proj ", "", 3);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(Names(*newest), (std::vector<std::string>{"cmd 199", "cmd 198", "cmd 197"}));
}

// All four fixtures are installed together, so the names that come back show which file each shell
// was mapped to.
TEST_F(HistoryTest, ShellHistoryFilesParseByKindAndDropTheServicesOwnLines) {
  Install("zsh_history", {".zsh_history"});
  Install("bash_history", {".bash_history"});
  Install("fish_history", {".local", "share", "fish", "fish_history"});
  Install("ConsoleHost_history.txt", {"AppData", "Roaming", "Microsoft", "Windows", "PowerShell",
                                      "PSReadLine", "ConsoleHost_history.txt"});
  struct Case {
    std::string shell;
    std::vector<std::string> names;
  };
  // Expected names are listed newest first, the reverse of their order in the files.
  for (const Case& c : std::vector<Case>{
           {"/usr/bin/zsh", {"git status", "plain zsh line", "make test", "ls -la; echo done"}},
           {"bash", {"npm run build", "echo 'quoted'", "cd /tmp"}},
           {"fish", {"cargo test --all", "cargo build"}},
           // A Windows shell, and a path ending in bash.exe, read PSReadLine's history.
           {"C:/Program Files/Git/bin/bash.exe", {"Get-ChildItem", "Get-Date"}},
           {"", {"Get-ChildItem", "Get-Date"}},
       }) {
    auto got = SearchSystemShellHistory(base::Background(), c.shell, "", 0, Env());
    EXPECT_EQ(Names(got), c.names) << c.shell;
    for (const auto& g : got) EXPECT_EQ(g.description, "shell history");
  }
  // A blank shell takes $SHELL; the query matches anywhere, letter case aside.
  auto q =
      SearchSystemShellHistory(base::Background(), "", "RUN", 10, Env({{"SHELL", "/bin/bash"}}));
  EXPECT_EQ(Names(q), (std::vector<std::string>{"npm run build"}));
  // The limit cuts after the newest entries: these are the first two of the four zsh names above.
  EXPECT_EQ(Names(SearchSystemShellHistory(base::Background(), "zsh", "", 2, Env())),
            (std::vector<std::string>{"git status", "plain zsh line"}));
}

// Covers the choice of files by itself, then a full search through the chosen file.
TEST_F(HistoryTest, HistfileWithTildeReadsThatFileAlone) {
  Install("bash_history", {"custom", "hist"});
  Install("zsh_history", {".zsh_history"});  // not read while HISTFILE names another file
  for (const char* shell : {"zsh", "bash"}) {
    // The blanks around the value are trimmed before "~" is expanded, and the default file does
    // not appear in the list.
    auto files = HistoryFiles(shell, Env({{"HISTFILE", " ~/custom/hist "}}));
    EXPECT_EQ(files, (std::vector<std::string>{base::paths::Join({home_, "custom", "hist"})}));
  }
  // The bash fixture is parsed by the zsh rules here. Its lines lack the ": " prefix, so they pass
  // through unchanged and give the same names as for bash.
  EXPECT_EQ(Names(SearchSystemShellHistory(base::Background(), "zsh", "", 10,
                                           Env({{"HISTFILE", "~/custom/hist"}}))),
            (std::vector<std::string>{"npm run build", "echo 'quoted'", "cd /tmp"}));
  // With APPDATA set, the home directory plays no part. Both paths are listed whether or not the
  // files exist.
  auto ps = HistoryFiles("pwsh", Env({{"APPDATA", "/appdata"}}));
  EXPECT_EQ(ps, (std::vector<std::string>{
                    "/appdata/Microsoft/Windows/PowerShell/PSReadLine/ConsoleHost_history.txt",
                    "/appdata/Microsoft/PowerShell/PSReadLine/ConsoleHost_history.txt"}));
  EXPECT_EQ(internal::ExpandHome("~", "/h"), "/h");
  EXPECT_EQ(internal::ExpandHome("~\\x", "/h"), "/h/x");
  EXPECT_EQ(internal::ExpandHome("~user/x", "/h"), "~user/x");
  // A missing file gives nothing.
  EXPECT_TRUE(ReadHistoryFile(base::Background(), "/no/such/file", "bash").empty());
}

// The merge is tested with a recorded name that differs from a history line only in letter case.
TEST_F(HistoryTest, RecordedCommandsComeFirstAndEachNameOnce) {
  Install("bash_history", {".bash_history"});
  // The trailing blank is trimmed on writing, but the capitals are stored as typed.
  ASSERT_TRUE(UpsertCommandSuggestion(store_.get(), "NPM run build ", "", "/bin/bash", "proj", 0, 3,
                                      base::Time::FromUnix(1800000000))
                  .has_value());
  auto got =
      SearchCommandCandidates(base::Background(), store_.get(), "proj", "", 3, "bash", Env());
  ASSERT_TRUE(got.has_value());
  // Two results for a limit of 3: one recorded command and two history lines, of which one repeats
  // the recorded one. The lost place is not refilled, so "cd /tmp" does not appear.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (CommandCandidate{"command", "NPM run build", ". · bash · 1 次使用"}));
  // The shell history is asked for what the limit leaves (2); its "npm run build" is the
  // recorded one again and is passed over.
  EXPECT_EQ((*got)[1].name, "echo 'quoted'");
}

// These helpers work on text alone, so no fixture with directories or a store is needed.
TEST(HistoryLinesTest, CleaningAndUnwrapping) {
  struct Case {
    std::string in, out;
  };
  // An empty result means the line is dropped. The upper-case printf line shows that the prefixes
  // ignore letter case, and the unterminated quote shows that a failed unwrapping keeps the whole
  // line.
  for (const Case& c : std::vector<Case>{
           {"  ls  ", "ls"},
           {"", ""},
           {"echo __VELNOR_CMD_START_1__", ""},
           {"COMMAND PRINTF '%s'", ""},
           {"write-output x", ""},
           {"prompt $S", ""},
           {"echo $global:LASTEXITCODE", ""},
           {"eval 'a '\\''b'\\''' </dev/null", "a 'b'"},
           {"eval \t'x' </dev/null  ", "x"},
           {"eval 'x' < /dev/null", "eval 'x' < /dev/null"},  // not the wrapper's exact form
           {"eval 'unterminated </dev/null", "eval 'unterminated </dev/null"},
       }) {
    EXPECT_EQ(internal::CleanSystemHistoryCommand(c.in), c.out) << c.in;
  }
  // The second semicolon belongs to the command and must stay.
  EXPECT_EQ(internal::ParseHistoryLine("zsh", ": 1:0;a;b"), "a;b");
  EXPECT_EQ(internal::ParseHistoryLine("zsh", ": no semicolon"), ": no semicolon");
  // Lines of a fish entry other than "- cmd:" give no command.
  EXPECT_EQ(internal::ParseHistoryLine("fish", "  when: 1"), "");
  EXPECT_EQ(internal::ParseHistoryLine("bash", "  x  "), "x");
}

}  // namespace
}  // namespace velnor::commandexec
