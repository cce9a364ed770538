// The completion search: request checks, the registry, the shared ordering and the merge of
// skills with slash commands; and the sources over fixture trees in temporary directories
// (files of a root, skill directories per agent, a Codex plugin cache).
#include "server/internal/usecase/candidates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/commandexec/history.h"
#include "server/internal/usecase/prompts.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

namespace paths = base::paths;

// Most tests compare only names, through a pair of small helpers, because the position of each
// name shows the ordering and its absence shows the filtering. The fixture gives each test its own
// home, root and state path below one temporary directory, so a scan sees just the tree that the
// test wrote. Sources are either called directly, to check what they find on disk, or reached
// through Service::SearchCandidates, to check the validation, the lookup by type and the merge
// around them. On the second path the fake registry hands out whatever its candidates member holds
// at that moment, so a test must fill it before it expects a source to answer.
std::vector<std::string> Names(const std::vector<CandidateItem>& items) {
  std::vector<std::string> out;
  for (const CandidateItem& it : items) out.push_back(it.name);
  return out;
}

// Type and description are fixed, since the tests that use this look at names alone.
std::vector<CandidateItem> Items(std::initializer_list<const char*> names) {
  std::vector<CandidateItem> out;
  for (const char* n : names) out.push_back({"file", n, ""});
  return out;
}

TEST(CandidateOrderTest, PrefixThenLengthThenBytes) {
  // A prefix match outranks length: for "read", "readme-long-name" comes before the much shorter
  // "xread". Without a query all names tie on the prefix, so length decides and then bytes, which
  // puts "B" (0x42) before "a" (0x61). The query " READ " shows that sorting trims and lower-cases
  // the query itself.
  struct Case {
    std::vector<CandidateItem> in;
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {Items({"docs/thread.txt", "README.md"}), "read", {"README.md", "docs/thread.txt"}},
      {Items({"a", "B", "cc", "b"}), "", {"B", "a", "b", "cc"}},
      {Items({"xread", "readme-long-name", "read"}),
       " READ ",
       {"read", "readme-long-name", "xread"}},
  };
  for (auto& c : cases) {
    // SortCandidateItems works in place, so it gets a copy; c.in has to stay unsorted for the
    // combined call below.
    auto sorted = c.in;
    SortCandidateItems(sorted, c.query);
    EXPECT_EQ(Names(sorted), c.want) << c.query;
    EXPECT_EQ(Names(SortAndLimitCandidateItems(c.in, c.query)), c.want) << c.query;
  }
  std::vector<CandidateItem> many;
  // The names run from f100 to f124 and are equally long, so byte order is also numeric order.
  // Keeping ten of them ends the list at f109.
  for (int i = 0; i < 25; ++i) many.push_back({"file", "f" + std::to_string(100 + i), ""});
  EXPECT_EQ(LimitCandidateItems(many).size(), kCandidateLimit);
  EXPECT_EQ(Names(SortAndLimitCandidateItems(many, "")).back(), "f109");
}

TEST(CandidateOrderTest, MatchingAndKeys) {
  EXPECT_TRUE(MatchesCandidateName("Anything", ""));
  EXPECT_TRUE(MatchesCandidateName("docs/README.md", "readme"));
  EXPECT_FALSE(MatchesCandidateName("docs/README.md", "README"));  // the query comes lower-cased
  // Only the outer blanks go; the one inside the name stays.
  EXPECT_EQ(NormalizeCandidateName("  My Skill "), "my skill");
  // An empty description leaves its key out of the JSON altogether instead of writing an empty
  // string.
  EXPECT_EQ(base::json::Write(ToJson(CandidateItem{"skill", "s", ""})),
            R"({"type":"skill","name":"s"})");
  EXPECT_EQ(base::json::Write(ToJson(CandidateItem{"skill", "s", "d"})),
            R"({"type":"skill","name":"s","description":"d"})");
}

// A source that answers a fixed list and records what it was asked.
class FixedProvider : public CandidateProvider {
 public:
  explicit FixedProvider(std::vector<CandidateItem> items) : items_(std::move(items)) {}
  // The query and the agent are ignored and the list is returned whole, so an item missing from a
  // search result was dropped by the code that called this source.
  base::Result<std::vector<CandidateItem>> Search(const base::Context&, const fs::RootInfo& root,
                                                  const std::string&, const std::string&) override {
    roots.push_back(root.id);
    return items_;
  }
  // The tests register this source under "skill", "slash_command" and "prompt", and it is found
  // there, so the registered key decides the lookup and not this value.
  CandidateType Type() const override { return "fixed"; }
  // One entry per call in call order, so it also shows how often the source was asked.
  std::vector<std::string> roots;

 private:
  std::vector<CandidateItem> items_;
};

// The fake registry with completion sources and the service's surroundings.
class CandidatesRegistry : public testing::FakeRegistry, public EnvironmentSource {
 public:
  CandidatesRegistry(fs::RootInfo root, config::Environment env)
      : FakeRegistry(std::move(root), nullptr), env_(std::move(env)) {}
  // The pointer stays owned by candidates and is null until a test sets that member. It is read
  // afresh on each call, so a Service built earlier sees a registry installed later.
  CandidateRegistry* GetCandidateRegistry() override { return candidates.get(); }
  const config::Environment& GetEnvironment() const override { return env_; }
  std::shared_ptr<CandidateRegistry> candidates;

 private:
  config::Environment env_;
};

// A scratch home, state directory and root.
class CandidatesTest : public ::testing::Test {
 protected:
  // The order matters: At() reads tmp_, so the temporary directory comes first, and the registry
  // comes last because it takes its own copies of root_ and the environment. The state directory
  // is only named here, not created.
  void SetUp() override {
    tmp_.emplace(*base::TempDir::Create("velnor-candidates-"));
    home_ = At("home");
    root_dir_ = At("root");
    ASSERT_TRUE(base::MkdirAll(home_));
    ASSERT_TRUE(base::MkdirAll(root_dir_));
    root_ = fs::NewRootInfo("root", "root", root_dir_);
    env_.emplace(At("state"), home_);
    registry_.emplace(root_, *env_);
  }
  std::string At(std::string_view rel) const { return paths::Join({tmp_->path(), rel}); }
  // A file below dir with its parents.
  static void Touch(const std::string& dir, std::string_view rel, std::string_view text = "x") {
    const std::string p = paths::Join({dir, rel});
    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(base::MkdirAll(paths::Dir(p)));
    ASSERT_TRUE(base::WriteFile(p, text));
  }
  // Every file says "name: x", while the tests expect names such as "stats" or "ns:one". The name
  // of a skill therefore comes from its directory below the scan directory, not from the front
  // matter.
  static void Skill(const std::string& dir, std::string_view rel, std::string_view description) {
    Touch(dir, std::string(rel) + "/SKILL.md",
          "---\nname: x\ndescription: " + std::string(description) + "\n---\nbody\n");
  }

  // Members are destroyed in reverse order, so the temporary directory outlives the registry and
  // the environment that point into it. The optionals exist because their values can only be built
  // in SetUp.
  std::optional<base::TempDir> tmp_;
  std::string home_, root_dir_;
  fs::RootInfo root_;
  std::optional<config::Environment> env_;
  std::optional<CandidatesRegistry> registry_;
};

TEST_F(CandidatesTest, RequestChecks) {
  // A null registry has to come back as an error value, before anything is looked up in it.
  Service none(nullptr);
  auto st = none.SearchCandidates(base::Background(), "root", "file", "", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "services not configured");

  Service svc(&*registry_);
  // No candidate registry is installed while this table runs, so every other message proves that
  // its check comes before the registry check. An agent of blanks counts as missing, and slash
  // commands share the wording for skills. The last row has an empty root and still gets as far as
  // the registry, because prompts belong to no root.
  struct Case {
    std::string root, type, agent, err;
  } cases[] = {
      {"root", "files", "", "invalid candidate type"},
      {"root", "", "", "invalid candidate type"},
      {"root", "skill", " ", "agent required for skill candidates"},
      {"root", "slash_command", "", "agent required for skill candidates"},
      {"nope", "file", "", "root not found"},
      {"root", "file", "", "candidate registry not configured"},
      {"", "prompt", "", "candidate registry not configured"},
  };
  for (const Case& c : cases) {
    auto r = svc.SearchCandidates(base::Background(), c.root, c.type, "", c.agent);
    ASSERT_FALSE(r) << c.type;
    EXPECT_EQ(r.error().Message(), c.err) << c.root << " " << c.type;
  }
  // The same Service now finds a registry, but an empty one, which is a different error from
  // having none.
  registry_->candidates = std::make_shared<CandidateRegistry>();
  auto missing = svc.SearchCandidates(base::Background(), "root", "command", "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "candidate provider not found");
}

TEST_F(CandidatesTest, SkillsMergeWithSlashCommandsFirst) {
  // "Status" collides with the slash command "status" when letter case is ignored, and the blank
  // name must be dropped.
  auto skills = std::make_shared<FixedProvider>(std::vector<CandidateItem>{
      {"skill", "Status", "a skill"}, {"skill", "stats", "numbers"}, {"skill", " ", ""}});
  auto slash = std::make_shared<FixedProvider>(
      std::vector<CandidateItem>{{"slash_command", "status", "show Codex status"}});
  auto prompts = std::make_shared<FixedProvider>(std::vector<CandidateItem>{{"prompt", "p", ""}});
  registry_->candidates = std::make_shared<CandidateRegistry>();
  registry_->candidates->Register("skill", skills);
  registry_->candidates->Register("slash_command", slash);
  registry_->candidates->Register("prompt", prompts);
  // Registering a null source is allowed and counts as having none: the "file" search at the end
  // reports that no provider was found.
  registry_->candidates->Register("file", nullptr);
  Service svc(&*registry_);

  auto got = svc.SearchCandidates(base::Background(), "root", "skill", "st", "codex");
  ASSERT_TRUE(got) << got.error().Message();
  // The slash command replaces the skill of the same name, but gets no better place in the list:
  // "stats" has five letters and "status" six, so the skill leads.
  EXPECT_EQ(*got, (std::vector<CandidateItem>{{"skill", "stats", "numbers"},
                                              {"slash_command", "status", "show Codex status"}}));
  // "prompt" needs no root.
  auto p = svc.SearchCandidates(base::Background(), "", "prompt", "", "");
  ASSERT_TRUE(p) << p.error().Message();
  // The source was asked exactly once, with a root whose id is empty.
  EXPECT_EQ(prompts->roots, std::vector<std::string>{""});
  auto f = svc.SearchCandidates(base::Background(), "root", "file", "", "");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "candidate provider not found");
}

TEST_F(CandidatesTest, FilesLeaveOutHiddenAndBuildOutput) {
  for (const char* rel :
       {"README.md", "docs/thread.txt", "src/main.cc", "src/B", "src/a", "src/deep/x/y/z.txt",
        ".git/config", ".hidden", "src/.env", "node_modules/read/index.js", "dist/readme.js",
        "build/readme", "coverage/read.json", "src/build/readme", "Thumbs.db", "src/.DS_Store",
        "a#L3"}) {
    // Several of the ignored paths contain "read", so the later query would return them if the
    // ignore rules were applied to the full listing only.
    Touch(root_dir_, rel);
  }
  // The link points to a directory that exists, so a walk that followed links would descend into
  // the scratch home.
  ASSERT_EQ(::symlink(At("home").c_str(), paths::Join({root_dir_, "link"}).c_str()), 0);
  FileCandidateProvider files;

  auto all = files.Search(base::Background(), root_, "", "");
  ASSERT_TRUE(all) << all.error().Message();
  // A link is offered as a file and not entered; a name with "#L3" stays as it is.
  EXPECT_EQ(Names(*all),
            (std::vector<std::string>{"a#L3", "link", "src/B", "src/a", "README.md", "src/main.cc",
                                      "docs/thread.txt", "src/deep/x/y/z.txt"}));
  auto read = files.Search(base::Background(), root_, "", " READ");
  ASSERT_TRUE(read);
  // "README.md" leads as a prefix match; "docs/thread.txt" matches in the middle of "thread".
  EXPECT_EQ(Names(*read), (std::vector<std::string>{"README.md", "docs/thread.txt"}));
  EXPECT_EQ(read->front().type, "file");

  // Thirty files compete for ten places. The shortest names sort first, so many/f0 must survive
  // the cut whatever order the directory is read in.
  for (int i = 0; i < 30; ++i) Touch(root_dir_, "many/f" + std::to_string(i));
  auto cut = files.Search(base::Background(), root_, "", "many/");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), kCandidateLimit);
  EXPECT_EQ(cut->front().name, "many/f0");

  // The context is cancelled before the search starts, so the outcome does not depend on timing. A
  // cancelled walk has to fail instead of returning a partial list.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto stopped = files.Search(ctx, root_, "", "");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "context canceled");

  // A root without a directory is an error, whereas a root whose directory does not exist on disk
  // succeeds with an empty list.
  EXPECT_FALSE(files.Search(base::Background(), fs::RootInfo{}, "", ""));
  fs::RootInfo gone = fs::NewRootInfo("gone", "gone", At("gone"));
  auto none = files.Search(base::Background(), gone, "", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ShouldIgnoreCandidatePathTest, Table) {
  // A single ignored component is enough, wherever it stands in the path, the last place included.
  for (const char* p : {".git/x", "a/.b/c", "node_modules/x", "a/dist/b", "build", "a/coverage",
                        "x/.DS_Store", "Thumbs.db"}) {
    EXPECT_TRUE(ShouldIgnoreCandidatePath(p)) << p;
  }
  // Components are compared whole, so "builder" and "distant" pass although they begin with
  // ignored names. A dot hides a component only at its start, which lets "b.c" through.
  for (const char* p : {"README.md", "src/builder/x", "distant", "a/b.c"}) {
    EXPECT_FALSE(ShouldIgnoreCandidatePath(p)) << p;
  }
}

TEST(CodexPluginVersionTest, Compare) {
  // Parts between dots compare as numbers where they can: 10 beats 9, and "01" equals "1". Missing
  // and empty parts count as zero, so "2.0" equals "2.0.0" and "1..2" equals "1.0.2". Parts that
  // are not numbers still have an order: "a" comes before "b", and "0-beta" after "0". The result
  // is exactly -1, 0 or 1.
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.3", 1}, {"2.0", "2.0.0", 0}, {"1.9.3", "1.10.0", -1}, {"10", "9", 1},
      {"1.0-beta", "1.0", 1}, {"a", "b", -1},      {"01.2", "1.2", 0},      {"1..2", "1.0.2", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareCodexPluginVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST_F(CandidatesTest, CodexSkillsWithPluginVersionsAndNamespaces) {
  const std::string codex = home_ + "/.codex/skills";
  Skill(codex, "status", "a skill named like a command");
  Skill(codex, "stats", "numbers");
  Skill(codex, "ns/one", "first of ns");
  Skill(codex, "ns/two", "second of ns");
  // Hidden directories are passed over within a scan directory. The .system directory below is
  // found only because it is a scan directory of its own.
  Skill(codex, ".hidden", "never");
  Skill(home_ + "/.codex/skills/.system", "sys", "system");
  Skill(root_dir_ + "/.codex/skills", "stats", "project copy");
  const std::string cache = home_ + "/.codex/plugins/cache/pub";
  Skill(cache + "/plug/1.9.3/skills", "old-plugin-skill", "old");
  Skill(cache + "/plug/1.10.0/skills", "new-plugin-skill", "new");
  // A directory name with a blank in it is not taken as a version, so it cannot compete with
  // 1.10.0.
  Skill(cache + "/plug/bad name/skills", "odd-plugin-skill", "odd");
  Skill(cache + "/loc/9.9/skills", "versioned-skill", "v");
  // A version directory called "local" is preferred to any number, here 9.9.
  Skill(cache + "/loc/local/skills", "local-skill", "l");
  // Here "1.0" is a plain file, so this plugin has no version and adds no scan directory.
  Touch(cache, "notadir/1.0");

  EXPECT_EQ(*ActiveCodexPluginVersion(cache + "/plug"), "1.10.0");
  EXPECT_EQ(*ActiveCodexPluginVersion(cache + "/loc"), "local");
  EXPECT_FALSE(ActiveCodexPluginVersion(cache + "/none"));
  // The agent name is trimmed and lower-cased. The fixed directories are listed whether or not
  // they exist, as neither .agents/skills was created here, and the searches below succeed all the
  // same. Plugin directories follow, one per plugin.
  EXPECT_EQ(SkillScanDirs(" Codex ", home_, root_dir_),
            (std::vector<std::string>{codex, codex + "/.system", home_ + "/.agents/skills",
                                      root_dir_ + "/.agents/skills", root_dir_ + "/.codex/skills",
                                      cache + "/loc/local/skills", cache + "/plug/1.10.0/skills"}));
  // An unknown home leaves the home directories out rather than reading relative paths.
  EXPECT_EQ(SkillScanDirs("other", "", root_dir_), std::vector<std::string>{});

  SkillCandidateProvider skills(home_);
  auto all = skills.Search(base::Background(), root_, "codex", "");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"sys", "stats", "ns:one", "ns:two", "status",
                                                   "local-skill", "new-plugin-skill"}));
  // Both copies of "stats" are scanned; the one whose directory stands earlier in the scan list is
  // kept.
  for (const CandidateItem& it : *all) {
    if (it.name == "stats") {
      EXPECT_EQ(it.description, "numbers");  // the user's copy wins
    }
  }
  // A namespace that matches brings all its skills.
  auto ns = skills.Search(base::Background(), root_, "codex", "NS");
  ASSERT_TRUE(ns);
  EXPECT_EQ(Names(*ns), (std::vector<std::string>{"ns:one", "ns:two"}));
  EXPECT_EQ((*ns)[0].description, "first of ns");
  // A match on the skill's own part of the name brings that skill alone, not the rest of its
  // namespace.
  auto two = skills.Search(base::Background(), root_, "codex", "two");
  ASSERT_TRUE(two);
  EXPECT_EQ(Names(*two), std::vector<std::string>{"ns:two"});

  // Through the use case, the built-in "status" hides the skill of that name.
  registry_->candidates =
      NewDefaultCandidateRegistry({.env = *env_, .agent_status = [](const std::string&) {
                                     // The agent reports no status, so the "status" command in the
                                     // result can only come from the built-in list.
                                     return std::optional<agent::types::Status>();
                                   }});
  Service svc(&*registry_);
  auto st = svc.SearchCandidates(base::Background(), "root", "skill", "st", "codex");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, (std::vector<CandidateItem>{{"skill", "stats", "numbers"},
                                             {"slash_command", "status", "show Codex status"}}));
}

TEST_F(CandidatesTest, ClaudeSkillsMarketplacesAndFrontMatter) {
  Skill(home_ + "/.claude/skills", "dup", "user copy");
  Skill(root_dir_ + "/.claude/skills", "dup", "project copy");
  Skill(root_dir_ + "/.claude/skills", "proj", "project only");
  Skill(home_ + "/.agents/skills", "shared", "agents dir");
  Skill(home_ + "/.claude/plugins/marketplaces/m1/skills", "market", "from m1");
  Skill(home_ + "/.claude/plugins/marketplaces/.m2/skills", "hidden-market", "never");
  // Front matter with CRLF line ends is not read, so the description stays empty. As with the
  // three files after it, the skill itself is still offered.
  Touch(home_ + "/.claude/skills", "crlf/SKILL.md", "---\r\ndescription: no\r\n---\r\n");
  Touch(home_ + "/.claude/skills", "nofront/SKILL.md", "just text\n");
  // YAML that does not parse costs the skill its description but must not fail the whole search.
  Touch(home_ + "/.claude/skills", "badyaml/SKILL.md", "---\ndescription: [unclosed\n---\n");
  // A description that is not a string counts as none.
  Touch(home_ + "/.claude/skills", "listdesc/SKILL.md", "---\ndescription:\n  - a\n---\n");
  Touch(home_ + "/.claude/skills", "spaced/SKILL.md", "---\ndescription: \"  padded  \"\n---\n");

  SkillCandidateProvider skills(home_);
  auto all = skills.Search(base::Background(), root_, "claude", "");
  ASSERT_TRUE(all) << all.error().Message();
  // The map sets the order aside, as this test is about which skills are found and with what
  // description.
  std::map<std::string, std::string> got;
  for (const CandidateItem& it : *all) got[it.name] = it.description;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"badyaml", ""},
                                                     {"crlf", ""},
                                                     {"dup", "user copy"},
                                                     {"listdesc", ""},
                                                     {"market", "from m1"},
                                                     {"nofront", ""},
                                                     {"proj", "project only"},
                                                     {"shared", "agents dir"},
                                                     {"spaced", "padded"}}));
  // A gemini agent reads none of these but the shared directory.
  auto gemini = skills.Search(base::Background(), root_, "gemini", "");
  ASSERT_TRUE(gemini);
  EXPECT_EQ(Names(*gemini), std::vector<std::string>{"shared"});

  // A scan directory that exists but cannot be listed fails the search.
  ASSERT_TRUE(base::RemoveAll(root_dir_ + "/.gemini"));
  // A plain file now stands where the scan directory is expected. A missing directory is skipped,
  // as the search before this one shows, but this one has to be reported.
  Touch(root_dir_, ".gemini/skills");
  auto broken = skills.Search(base::Background(), root_, "gemini", "");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("not a directory"), std::string::npos)
      << broken.error().Message();
}

TEST_F(CandidatesTest, SlashCommandsFromTheProber) {
  agent::types::Status codex;
  // The reported commands are cleaned before they are merged: descriptions are trimmed, blank
  // names dropped, and a name that is already built in keeps the built-in description.
  codex.commands = {{"review", " review changes ", ""},
                    {"plan", "duplicate of the built-in", ""},
                    {" ", "blank", ""},
                    {"compact", "compact history", ""}};
  auto provider = NewSlashCommandCandidateProvider(
      [&](const std::string& name) -> std::optional<agent::types::Status> {
        // The search below asks for " codex " with blanks, and this exact comparison matches only
        // because the source trims the name before it calls.
        if (name == "codex") return codex;
        return std::nullopt;
      });
  auto all = provider->Search(base::Background(), root_, " codex ", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<CandidateItem>{{"slash_command", "plan", "open Plan mode"},
                                              {"slash_command", "login", "sign in to ChatGPT"},
                                              {"slash_command", "review", "review changes"},
                                              {"slash_command", "status", "show Codex status"},
                                              {"slash_command", "compact", "compact history"}}));
  // The callback knows nothing of this agent, yet the built-in "plan" is offered, and the
  // upper-case query finds it.
  auto unknown = provider->Search(base::Background(), root_, "gemini", "PL");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(Names(*unknown), std::vector<std::string>{"plan"});
  // A null callback is accepted: the search succeeds and is empty for this agent.
  auto none = NewSlashCommandCandidateProvider(nullptr)->Search(base::Background(), root_, "x", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(CandidatesTest, PromptsAndCommandsThroughTheDefaultRegistry) {
  std::vector<std::string> shells_asked;
  CandidateSources sources{.env = *env_};
  sources.shell_source = [] { return ShellHistorySpec{"/bin/zsh"}; };
  sources.command_search =
      [&](const base::Context&, const std::shared_ptr<session::Manager>& s,
          const std::string& root_id, const std::string& query, int limit,
          const std::string& shell) -> base::Result<std::vector<CandidateItem>> {
    // EXPECT is used because ASSERT returns without a value, which a lambda returning a Result
    // does not allow.
    EXPECT_NE(s, nullptr);
    // The arguments are joined into one string so that a single comparison at the end covers them
    // all, and the number of calls too.
    shells_asked.push_back(root_id + "|" + query + "|" + std::to_string(limit) + "|" + shell);
    return std::vector<CandidateItem>{{"command", "make test", "."}};
  };
  registry_->candidates = NewDefaultCandidateRegistry(std::move(sources));
  Service svc(&*registry_);
  // Twelve prompts are two more than the limit. They come back newest first, so p11 leads and the
  // cut ends at p2. The shared ordering by length would have put p0 in front.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(svc.SavePrompt(base::Background(), "p" + std::to_string(i)));
  auto p = svc.SearchCandidates(base::Background(), "", "prompt", "", "");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->size(), kCandidateLimit);
  EXPECT_EQ(p->front(), (CandidateItem{"prompt", "p11", ""}));
  EXPECT_EQ(p->back().name, "p2");

  auto c = svc.SearchCandidates(base::Background(), "root", "command", "ma", "");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Names(*c), std::vector<std::string>{"make test"});
  // The command source receives the limit of ten and the shell named by shell_source, and is
  // called once for the search.
  EXPECT_EQ(shells_asked, std::vector<std::string>{"root|ma|10|/bin/zsh"});
}

// The service's own command source: the root's recorded commands through the store, and no
// shell when the pool configures none that resolves.
TEST_F(CandidatesTest, RecordedCommandsThroughTheCommandHistorySearch) {
  auto store = session::NewManager(root_, *env_);
  ASSERT_TRUE(commandexec::UpsertCommandSuggestion(store.get(), "make check", root_dir_, "/bin/sh",
                                                   "root", 0, 12, base::Time::Now()));
  // A second command that does not match shows that the recorded history is filtered by the query.
  ASSERT_TRUE(commandexec::UpsertCommandSuggestion(store.get(), "ls -la", root_dir_, "/bin/sh",
                                                   "root", 0, 3, base::Time::Now()));
  // Without a pool the source can still be called and yields an empty command instead of failing.
  EXPECT_EQ(ConfiguredShellSource(nullptr)().command, "");
  registry_->candidates =
      NewDefaultCandidateRegistry({.env = *env_,
                                   .shell_source = ConfiguredShellSource(nullptr),
                                   .command_search = CommandHistorySearch(*env_)});
  Service svc(&*registry_);
  auto c = svc.SearchCandidates(base::Background(), "root", "command", "MAKE", "");
  ASSERT_TRUE(c) << c.error().Message();
  // This has to be an ASSERT, since front() on an empty vector is undefined.
  ASSERT_FALSE(c->empty());
  EXPECT_EQ(c->front().type, "command");
  EXPECT_EQ(c->front().name, "make check");
  // The list may hold other matches, so the test demands only the first item and the absence of
  // this one.
  for (const CandidateItem& item : *c) EXPECT_NE(item.name, "ls -la");
}

}  // namespace
}  // namespace velnor::usecase
