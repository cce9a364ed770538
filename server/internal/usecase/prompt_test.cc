/*
 * Checks the prompts as exact text, because the wording, blank lines and order of the parts are
 * what the agent receives. A fixture supplies a project root, a session manager and a session, and
 * most cases run the whole path through Service::BuildPrompt; the selection block and the hint
 * path are also tested through their own functions. The session is shared by the steps within one
 * test, so exchanges and sequences set early still apply to later calls there.
 */
#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/config/environment.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {
namespace {

using namespace internal;

// GoogleTest creates a new fixture for each test, so changes to session_ do not carry over from
// one test to the next.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::NewRootInfo("proj", "proj", "/work/proj");
    root_.home_dir = "/home/u";
    store_ = session::NewManager(root_, config::Environment("/state", root_.home_dir));
    session_.key = "1700000000-abcdefabcdef";
  }
  // Takes the input by value so that it can fill in the session and manager, which the cases then
  // need not mention. The null registry is enough because BuildPrompt works from its input alone.
  std::string Build(BuildPromptInput in) const {
    in.session = &session_;
    in.manager = store_.get();
    return Service(nullptr).BuildPrompt(in);
  }
  // Only the number of exchanges matters to the prompt, so default-constructed ones will do.
  void SetExchanges(int n) { session_.exchanges = std::vector<session::Exchange>(n); }

  fs::RootInfo root_;
  std::shared_ptr<session::Manager> store_;
  session::Session session_;
};

TEST_F(PromptTest, FirstMessageCarriesTipsOnlyWhenAskedAndTheContextLine) {
  std::string ctx_line =
      "\n\nVelnor context: root_id=proj session_key=1700000000-abcdefabcdef. Use Velnor task "
      "orchestration only when";
  // The session has no exchanges yet, so no history hint comes before "hi". The padded content
  // also shows that the message is trimmed.
  std::string dev = Build({.agent = "claude", .content = "  hi  ", .first_message = true});
  EXPECT_TRUE(dev.starts_with("hi" + ctx_line)) << dev;
  EXPECT_TRUE(dev.ends_with("template tasks in that group.\n"));

  std::string acp =
      Build({.agent = "gemini", .content = "hi", .first_message = true, .append_reply_tips = true});
  EXPECT_TRUE(acp.starts_with(std::string("hi\n\n") + kReplyTips + ctx_line)) << acp;

  session_.task_id = "task_1";
  std::string task = Build({.agent = "claude", .content = "hi", .first_message = true});
  EXPECT_NE(task.find("session_key=1700000000-abcdefabcdef task_id=task_1. Use"),
            std::string::npos);

  // A later message: the user prompt alone.
  SetExchanges(2);
  // Matches the two exchanges set above, so the agent is up to date. Without this entry the prompt
  // would open with a hint to read two lines.
  session_.agent_ctx_seq["claude"] = 2;
  EXPECT_EQ(Build({.agent = "claude", .content = "next", .append_reply_tips = true}), "next");
}

TEST_F(PromptTest, SelectionBlock) {
  // The blank text must produce no "selected text" line, while the missing end line still prints
  // as 0.
  ClientContext cc{.selection = Selection{.file_path = "a.go", .start_line = 5, .text = "  "}};
  EXPECT_EQ(BuildUserPrompt(" q ", cc), "q\n[USER_SELECTION]\nfile: a.go\nline range: 5-0");
  cc.selection = Selection{};
  EXPECT_EQ(BuildUserPrompt("q", cc), "q\n[USER_SELECTION]");
  cc.selection = Selection{.text = "x y"};
  EXPECT_EQ(BuildUserPrompt("q", cc), "q\n[USER_SELECTION]\nselected text: x y");
}

TEST_F(PromptTest, HistoryHintCountsUnseenExchanges) {
  struct Case {
    int exchanges;
    std::optional<int64_t> seq;
    int64_t want;
  };
  // In order: capped, partly behind, ahead of the log, no sequence known, and an explicit 0 with
  // more exchanges than the cap.
  for (const auto& c : std::vector<Case>{
           {35, 10, 20}, {35, 33, 2}, {35, 40, 0}, {7, std::nullopt, 7}, {30, 0, 20}}) {
    SetExchanges(c.exchanges);
    std::string p = Build({.agent = "claude", .content = "go", .agent_ctx_seq = c.seq});
    if (c.want == 0) {
      EXPECT_EQ(p, "go");
    } else {
      EXPECT_EQ(
          p, BuildSwitchReadHint(".velnor/sessions/1700000000-abcdefabcdef.jsonl", c.want) + "go");
    }
  }
  SetExchanges(3);
  EXPECT_EQ(Build({.agent = " ", .content = "go"}), "go");  // no agent, no hint
}

TEST_F(PromptTest, HintPathIsRelativeToTheRuntimeRootOrAbsoluteForHomeMetadata) {
  EXPECT_EQ(SwitchReadHintPath(store_.get(), session_.key, ""),
            ".velnor/sessions/1700000000-abcdefabcdef.jsonl");
  // The runtime root lies two levels below the project, hence the two steps up.
  EXPECT_EQ(SwitchReadHintPath(store_.get(), session_.key, "/work/proj/.worktree/task-1"),
            "../../.velnor/sessions/1700000000-abcdefabcdef.jsonl");
  // A copy is changed, so that root_ and store_ keep their project-local metadata.
  fs::RootInfo home = root_;
  home.meta_location = "home";
  auto home_store = session::NewManager(home, config::Environment("/state", home.home_dir));
  EXPECT_EQ(SwitchReadHintPath(home_store.get(), session_.key, "/work/proj"),
            "/home/u/.velnor/proj/sessions/1700000000-abcdefabcdef.jsonl");
  EXPECT_EQ(SwitchReadHintPath(nullptr, session_.key, "/x"), "");
}

TEST_F(PromptTest, PluginPrompts) {
  ClientContext cc{.plugin_catalog = "CATALOG", .selection = Selection{.text = "ignored"}};
  std::string first = Build({.agent = "gemini",
                             .content = " make a viewer ",
                             .client_ctx = cc,
                             .first_message = true,
                             .append_reply_tips = true});
  // Both the tips and a selection were asked for, yet a plugin prompt must carry neither.
  EXPECT_EQ(first.find("[REPLY_TIPS]"), std::string::npos);
  EXPECT_EQ(first.find("[USER_SELECTION]"), std::string::npos);
  ASSERT_TRUE(first.starts_with("[SYSTEM_PROMPT]\nYou are in view-plugin development mode.\n"));
  size_t user = first.find("\n\n[USER_PROMPT]\n make a viewer \n\nVelnor context:");
  ASSERT_NE(user, std::string::npos);
  // "[SYSTEM_PROMPT]" and its newline take 16 characters, so this cuts out just the system text,
  // up to the blank line before the user marker.
  std::string system = first.substr(16, user - 16);
  auto lines = base::Split(system, "\n");
  ASSERT_EQ(lines.size(), 128u);
  EXPECT_EQ(lines[1],
            "The user will describe requirements. Generate a view plugin and write it under "
            ".velnor/plugins/.");
  EXPECT_EQ(lines[126], "## Available Components Catalog");
  EXPECT_EQ(lines[127], "CATALOG");
  EXPECT_EQ(lines[35],
            "- Use available file-write tool(s) to write plugin file to .velnor/plugins/<name>.js");

  // Brings the agent up to date, otherwise a history hint would add lines in front and spoil the
  // count below.
  SetExchanges(2);
  session_.agent_ctx_seq["gemini"] = 2;
  std::string later = Build({.agent = "gemini", .content = "tweak", .client_ctx = cc});
  auto later_lines = base::Split(later, "\n");
  // One opening marker, 14 reminder lines, then the blank line, the user marker and the content.
  ASSERT_EQ(later_lines.size(), 1u + 14u + 3u);
  EXPECT_EQ(later_lines[2], "Continue editing/refining the plugin under .velnor/plugins/.");
  EXPECT_EQ(later_lines.back(), "tweak");
}

}  // namespace
}  // namespace velnor::usecase
