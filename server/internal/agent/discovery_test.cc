/*
 * Checks discovery against real files in a temporary directory, and the importer choice against
 * fakes. The fixture builds a home, a Codex home and twelve project directories; a test writes
 * agent files into them, runs discovery and compares the paths and their order. Project numbers
 * that must not appear in a result mark the sources that should stay unread or be rejected. Logs
 * are captured, so tests can tell a logged decode failure from a source that is passed over
 * silently. The importer tests need no files: the fakes record the arguments they were made with.
 */
#include "server/internal/agent/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"

namespace velnor::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A user's home with a Codex home and a Claude Code projects tree, and project directories.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-discovery-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    // Compare with the form discovery returns (the temporary directory may lie behind a link).
    root_ = NormalizeComparablePath(tmp_->path());
    // P joins onto root_, so root_ has to be set before this line.
    home_ = P("home");
    codex_home_ = P("codex-home");
    ASSERT_TRUE(base::MkdirAll(home_));
    ASSERT_TRUE(base::MkdirAll(codex_home_));
    // The directories must exist, as DiscoverExternalProjectPaths drops candidates that are not
    // there. A test that uses a number above 12 has to create its directory itself.
    for (int i = 1; i <= 12; ++i) ASSERT_TRUE(base::MkdirAll(Project(i)));
    // The padding around CODEX_HOME makes each test that uses env_ unchanged also depend on
    // CodexHomeDir trimming it.
    env_ = config::Environment(P("state"), home_, {{"CODEX_HOME", "  " + codex_home_ + "  "}});
    base::CaptureLogs(true);
  }
  void TearDown() override { base::CaptureLogs(false); }

  std::string P(std::string_view rel) const { return base::paths::Join({root_, std::string(rel)}); }
  std::string Project(int i) const { return P("projects/p" + std::to_string(i)); }
  // Creates missing parent directories first. A failed ASSERT returns from this helper only, so
  // the calling test is marked as failed but runs on.
  void Write(const std::string& path, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path)));
    ASSERT_TRUE(base::WriteFile(path, text));
  }
  std::string Codex(std::string_view rel) const {
    return base::paths::Join({codex_home_, std::string(rel)});
  }
  std::string Claude(std::string_view rel) const {
    return base::paths::Join({home_, ".claude/projects", std::string(rel)});
  }

  std::optional<base::TempDir> tmp_;
  std::string root_, home_, codex_home_;
  // Replaced in SetUp, once the temporary paths are known.
  config::Environment env_{"", ""};
};

// In project-order the 5 is passed over, "" is dropped, the padded p2 is trimmed and the second p1
// is a repeat; the saved roots then add only p3. The Claude index brings p1 again, which the final
// merge removes, and p4. A p9 in the result would mean that config.toml had been read.
TEST_F(DiscoveryTest, CodexGlobalStateFirstAndEachDirectoryOnce) {
  Write(Codex(".codex-global-state.json"), R"({"project-order": [")" + Project(1) + R"(", "  )" +
                                               Project(2) + R"(  ", 5, "", ")" + Project(1) +
                                               R"("], "electron-saved-workspace-roots": [")" +
                                               Project(2) + R"(", ")" + Project(3) + R"("]})");
  // The sources after the global state are not read once it names projects.
  Write(Codex("config.toml"), "[projects.\"" + Project(9) + "\"]\n");
  Write(Claude("-p1/sessions-index.json"), R"({"originalPath": ")" + Project(1) +
                                               R"(", "entries": [{"projectPath": ")" + Project(4) +
                                               R"("}]})");
  EXPECT_THAT(DiscoverExternalProjectPaths(env_),
              ElementsAre(Project(1), Project(2), Project(3), Project(4)));
}

// The global state decodes but names nothing, so config.toml is next. Its comment, the other table
// and the empty [projects.] give nothing. The indented p5 header and the single-quoted p6 header
// with a carriage return must both be recognised. p7 would show that the sessions were read.
TEST_F(DiscoveryTest, ConfigTomlWhenGlobalStateNamesNothing) {
  Write(Codex(".codex-global-state.json"), R"({"project-order": [], "other": 1})");
  Write(Codex("config.toml"),
        "model = \"x\"\n"
        "# [projects.\"" +
            Project(9) +
            "\"]\n"
            "[other.table]\n"
            "  [projects.\"" +
            Project(5) +
            "\"]  \n"
            "[projects.'" +
            Project(6) +
            "']\r\n"
            "[projects.]\n"
            "[projects.\"" +
            Project(5) +
            "\"]\n"
            "trust_level = \"trusted\"\n");
  // A config naming projects keeps the session tree unread.
  Write(Codex("sessions/2025/a.jsonl"),
        R"({"type":"turn_context","payload":{"cwd":")" + Project(7) + R"("}})");
  // The config reader keeps the second p5; only the merge in DiscoverExternalProjectPaths below
  // removes it.
  EXPECT_THAT(internal::DiscoverCodexProjectPaths(codex_home_),
              ElementsAre(Project(5), Project(6), Project(5)));
  EXPECT_THAT(DiscoverExternalProjectPaths(env_), ElementsAre(Project(5), Project(6)));
}

// The broken global state is logged and there is no config.toml, so the session tree is walked. In
// a.jsonl two unusable lines come before p7. The blank turn context in b.jsonl hides p8, while the
// blank session_meta in c.jsonl does not hide p9. The upper-case suffix keeps p10 out.
TEST_F(DiscoveryTest, CodexSessionFilesAsLastResort) {
  Write(Codex(".codex-global-state.json"), "{broken");
  Write(Codex("sessions/2025/01/a.jsonl"),
        "not json\n[1,2]\n"
        R"({"type":"turn_context","payload":{"cwd":"  )" +
            Project(7) +
            R"(  "}})"
            "\n");
  // A first turn context with a blank directory ends the file's search.
  Write(Codex("sessions/2025/01/b.jsonl"), R"({"type":"turn_context","payload":{"cwd":"  "}})"
                                           "\n"
                                           R"({"type":"session_meta","payload":{"cwd":")" +
                                               Project(8) +
                                               R"("}})"
                                               "\n");
  Write(Codex("sessions/2025/02/c.jsonl"), R"({"type":"session_meta","payload":{"cwd":""}})"
                                           "\n"
                                           R"({"type":"session_meta","payload":{"cwd":")" +
                                               Project(9) +
                                               R"("}})"
                                               "\n");
  Write(Codex("sessions/2025/02/d.JSONL"),
        R"({"type":"session_meta","payload":{"cwd":")" + Project(10) + R"("}})");
  Write(Codex("sessions/2024/z.jsonl"),
        R"({"type":"session_meta","payload":{"cwd":")" + Project(11) + R"("}})");
  // The 2024 directory is walked before 2025, so p11 comes first although it was written last.
  EXPECT_THAT(DiscoverExternalProjectPaths(env_), ElementsAre(Project(11), Project(7), Project(9)));
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/discovery] codex global state parse failed path=" +
                        Codex(".codex-global-state.json") + " err="));
}

// The agents' own files may hold members of other kinds than expected: such a member counts as
// missing, and only a payload that is not an object makes a log line unreadable.
TEST_F(DiscoveryTest, MembersOfOtherKindsInAgentFilesArePassedOver) {
  // The object counts as a missing list, and null and 3 are passed over inside the other list,
  // which leaves p1.
  Write(Codex(".codex-global-state.json"),
        R"({"project-order": {"a": 1}, "electron-saved-workspace-roots": [null, 3, ")" +
            Project(1) + R"("]})");
  EXPECT_THAT(internal::DiscoverCodexProjectPaths(codex_home_), ElementsAre(Project(1)));

  // While this file names p1, the session logs written next would not be reached.
  ASSERT_TRUE(base::RemoveAll(Codex(".codex-global-state.json")));
  // Line by line: the string payload makes the first unreadable, so p2 is not seen; type 7 decodes
  // as an empty type, which matches neither record kind, so p3 is ignored; the cwd of 9 counts as
  // blank; the last line gives p4.
  Write(Codex("sessions/a.jsonl"), R"({"type":"turn_context","payload":")" + Project(2) +
                                       R"("})"
                                       "\n"
                                       R"({"type":7,"payload":{"cwd":")" +
                                       Project(3) +
                                       R"("}})"
                                       "\n"
                                       R"({"type":"session_meta","payload":{"cwd":9}})"
                                       "\n"
                                       R"({"type":"session_meta","payload":{"cwd":")" +
                                       Project(4) + R"("}})");
  EXPECT_THAT(internal::DiscoverCodexProjectPaths(codex_home_), ElementsAre(Project(4)));

  Write(Claude("-x/s.jsonl"), "{\"cwd\": [1]}\nnull\n{\"cwd\": \"" + Project(5) + "\"}\n");
  EXPECT_THAT(internal::DiscoverClaudeProjectPaths(home_), ElementsAre(Project(5)));
  // Log lines that do not decode are skipped without a message, and the loose global state did
  // decode, so nothing is logged.
  EXPECT_EQ(base::TakeCapturedLogs(), "");
}

// Each directory takes another path: -a is answered by its index, -b and -c fall back to their
// session logs, and -d names a missing path and a plain file. p12 stands wherever reading should
// not get to: in a log beside a useful index, after the first usable cwd, and in a .txt file.
TEST_F(DiscoveryTest, ClaudeIndexesThenSessionFiles) {
  env_ = env_.With("CODEX_HOME", std::nullopt);  // and no .codex in the home: no Codex source
  Write(Claude("-a/sessions-index.json"),
        R"({"originalPath": ")" + Project(1) + R"(", "entries": [{"projectPath": "  )" +
            Project(2) + R"( "}, {"projectPath": ""}, {"other": 1}], "version": 3})");
  Write(Claude("-a/ignored.jsonl"), R"({"cwd": ")" + Project(12) + R"("})");
  // An index that decodes but names nothing falls back to the session files.
  Write(Claude("-b/sessions-index.json"), R"({"entries": []})");
  Write(Claude("-b/1.jsonl"), "garbage\n{\"cwd\": \"  \"}\n{\"cwd\": 3}\n{\"cwd\": \"" +
                                  Project(3) + "\"}\n{\"cwd\": \"" + Project(12) + "\"}\n");
  Write(Claude("-b/2.txt"), R"({"cwd": ")" + Project(12) + R"("})");
  // An undecodable index is logged and falls back too.
  Write(Claude("-c/sessions-index.json"), R"({"originalPath": 7})");
  Write(Claude("-c/x.jsonl"), R"({"cwd": ")" + Project(4) + R"("})");
  // Candidates that are no directory are dropped.
  Write(Claude("-d/sessions-index.json"), R"({"originalPath": ")" + P("missing") +
                                              R"(", "entries": [{"projectPath": ")" +
                                              Claude("-a/ignored.jsonl") + R"("}]})");
  // A file directly under projects is not a project directory, so p5 must not turn up.
  Write(Claude("not-a-dir.jsonl"), R"({"cwd": ")" + Project(5) + R"("})");
  EXPECT_THAT(DiscoverExternalProjectPaths(env_),
              ElementsAre(Project(1), Project(2), Project(3), Project(4)));
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[agent/discovery] claude index parse failed path=" +
                        Claude("-c/sessions-index.json") + " err="));
}

// The four entries differ as text, so the Codex reader returns them all. Normalised, they are p1,
// p2, p3 and p1: the link takes the first place, and the literal p1 at the end is the repeat.
TEST_F(DiscoveryTest, CandidatesAreComparablePaths) {
  ASSERT_EQ(::symlink(Project(1).c_str(), P("link-to-p1").c_str()), 0);
  Write(Codex(".codex-global-state.json"), R"({"project-order": [")" + P("link-to-p1") + R"(", ")" +
                                               Project(2) + R"(/./", ")" + Project(3) +
                                               R"(/../p3", ")" + Project(1) + R"("]})");
  EXPECT_THAT(DiscoverExternalProjectPaths(env_), ElementsAre(Project(1), Project(2), Project(3)));
}

// Both homes exist but hold no agent files. Missing files are an ordinary case and must not be
// logged.
TEST_F(DiscoveryTest, NothingToDiscover) {
  EXPECT_THAT(DiscoverExternalProjectPaths(env_), IsEmpty());
  EXPECT_EQ(base::TakeCapturedLogs(), "");
}

// A CODEX_HOME of spaces must act like an unset one, and an empty home must give "" and not a path
// made of ".codex" alone.
TEST(CodexHome, EnvironmentThenHome) {
  const config::Environment env("/state", "/home/someone");
  EXPECT_EQ(internal::CodexHomeDir(env.With("CODEX_HOME", "  /custom/codex ")), "/custom/codex");
  EXPECT_EQ(internal::CodexHomeDir(env.With("CODEX_HOME", "   ")), "/home/someone/.codex");
  EXPECT_EQ(internal::CodexHomeDir(env), "/home/someone/.codex");
  EXPECT_EQ(UserHomeDir(config::Environment("/state", " /home/blank ")), "/home/blank");
  EXPECT_EQ(internal::CodexHomeDir(config::Environment("/state", "")), "");
}

TEST(NormalizeComparablePath, CleansResolvesAndMakesAbsolute) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  // Nothing exists at this path, so links cannot be resolved, and the result rests on cleaning the
  // text and putting the current directory in front.
  EXPECT_EQ(NormalizeComparablePath("  ./no-such/./x/../y/  "),
            base::paths::Join({cwd, "no-such/y"}));
  EXPECT_EQ(NormalizeComparablePath(""), "");
  EXPECT_EQ(NormalizeComparablePath("  \t "), "");
  EXPECT_EQ(NormalizeComparablePath("/No/Such//Case/"), "/No/Such/Case");

  auto dir = base::TempDir::Create("velnor-norm-");
  ASSERT_TRUE(dir);
  const std::string real = base::paths::Join({dir->path(), "Real"});
  ASSERT_TRUE(base::MkdirAll(real));
  ASSERT_EQ(::symlink(real.c_str(), base::paths::Join({dir->path(), "alias"}).c_str()), 0);
  // The expected value is resolved as well, because the temporary directory may itself lie behind
  // a link.
  EXPECT_EQ(NormalizeComparablePath(base::paths::Join({dir->path(), "alias"})),
            *base::paths::EvalSymlinks(real));
}

// Importers that record how they were made.
struct FakeImporter : types::ExternalSessionImporter {
  std::string kind, name, command;
  std::vector<std::string> args;
  EnvMap env;
  CwdResolver resolve;
  // The tests look only at the recorded fields, so both overrides return empty results.
  base::Result<types::ImportedExternalSession> ImportExternalSession(
      const base::Context&, const types::ImportExternalSessionInput&) override {
    return types::ImportedExternalSession{};
  }
  base::Result<types::ListExternalSessionsResult> ListExternalSessions(
      const base::Context&, const types::ListExternalSessionsInput&) override {
    return types::ListExternalSessionsResult{};
  }
};

// Each constructor sets its own kind, which is how a test sees which of the three was called.
ImporterConstructors FakeConstructors() {
  ImporterConstructors c;
  c.claude = [](const std::string& name) {
    auto f = std::make_shared<FakeImporter>();
    f->kind = "claude";
    f->name = name;
    return f;
  };
  c.codex = [](const std::string& name) {
    auto f = std::make_shared<FakeImporter>();
    f->kind = "codex";
    f->name = name;
    return f;
  };
  c.acp = [](const std::string& name, const std::string& command,
             const std::vector<std::string>& args, const EnvMap& env, CwdResolver resolve) {
    auto f = std::make_shared<FakeImporter>();
    f->kind = "acp";
    f->name = name;
    f->command = command;
    f->args = args;
    f->env = env;
    f->resolve = std::move(resolve);
    return f;
  };
  return c;
}

std::shared_ptr<FakeImporter> Made(const base::Result<ImporterPtr>& r) {
  // The message after << is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::dynamic_pointer_cast<FakeImporter>(*r) : nullptr;
}

// The first two definitions set no protocol and are picked by name, and " codex " also shows that
// the name is trimmed first. "my-codex" is picked by its explicit protocol, and the gemini
// definition, which has a command but no protocol, goes to the ACP constructor.
TEST(NewExternalSessionImporter, PicksByProtocol) {
  const auto ctors = FakeConstructors();
  auto claude = Made(NewExternalSessionImporter(Definition{.name = "claude"}, ctors));
  EXPECT_EQ(claude->kind, "claude");
  EXPECT_EQ(claude->name, "claude");
  auto codex = Made(NewExternalSessionImporter(Definition{.name = " codex "}, ctors));
  EXPECT_EQ(codex->kind, "codex");
  EXPECT_EQ(codex->name, "codex");
  auto other = Made(
      NewExternalSessionImporter(Definition{.name = " my-codex ", .protocol = "codex-sdk"}, ctors));
  EXPECT_EQ(other->kind, "codex");
  EXPECT_EQ(other->name, "my-codex");

  Definition def{.name = " gemini ",
                 .command = "  gemini  ",
                 .args = {"--acp"},
                 .env = {{"GEMINI_API_KEY", "x"}},
                 .cwd_template = "{root}/work"};
  auto acp = Made(NewExternalSessionImporter(def, ctors));
  EXPECT_EQ(acp->kind, "acp");
  EXPECT_EQ(acp->name, "gemini");
  EXPECT_EQ(acp->command, "gemini");
  EXPECT_THAT(acp->args, ElementsAre("--acp"));
  EXPECT_EQ(acp->env, (EnvMap{{"GEMINI_API_KEY", "x"}}));
  def.cwd_template = "changed";  // the resolver holds its own copy
  EXPECT_EQ(acp->resolve("/r"), "/r/work");
  // Without a cwd_template the resolver returns the root path itself.
  auto plain = Made(NewExternalSessionImporter(Definition{.name = "x", .protocol = "acp"}, ctors));
  EXPECT_EQ(plain->resolve("/r"), "/r");
}

TEST(NewExternalSessionImporter, Failures) {
  const auto ctors = FakeConstructors();
  auto r = NewExternalSessionImporter(Definition{.name = "  "}, ctors);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "agent name required");
  // Protocols are compared with their letter case, so "ACP" is not "acp", and the message repeats
  // it as given.
  r = NewExternalSessionImporter(Definition{.name = "g", .protocol = "ACP"}, ctors);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported agent protocol: ACP");
  // The protocol is a known one here, but its constructor is empty: the same error results, naming
  // the protocol derived from the agent's name.
  r = NewExternalSessionImporter(Definition{.name = "claude"}, ImporterConstructors{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported agent protocol: claude-sdk");
}

}  // namespace
}  // namespace velnor::agent
