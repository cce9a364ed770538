// The client against the real Claude Code program (the pinned npm package under
// testing/peers/claude), offline: initialize, a streamed turn against a fake Messages API on
// 127.0.0.1, a tool-permission round trip, and an interrupt of a running turn.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/client.h"
#include "lib/claudeagent/testing/testing.h"
#include "lib/platform/process.h"
#include "testing/testutil/child.h"
#include "testing/testutil/peer.h"

namespace velnor::claudeagent {
namespace {

using testing::kWait;
using testing::SourceDir;

std::string ClaudeProgram() {
  return SourceDir() + "/testing/peers/claude/node_modules/.bin/claude";
}

class Turns {
 public:
  explicit Turns(Stream& s) {
    thread_ = std::jthread([this, &s] {
      s.Messages([this](const MessagePtr& m) {
        std::lock_guard lock(mu_);
        kinds_.insert(std::string(m->MessageType()));
        if (const auto* a = MessageAs<AssistantMessage>(m)) {
          for (const auto& b : a->message.content) text_ += b.text;
        }
        if (const auto* r = MessageAs<ResultMessage>(m)) results_.push_back(*r);
        cv_.notify_all();
        return true;
      });
    });
  }
  // The n-th result (from 1), waiting for it.
  std::optional<ResultMessage> Result(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait * 2, [&] { return results_.size() >= n; })) return std::nullopt;
    return results_[n - 1];
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Saw(std::string_view kind) {
    std::lock_guard lock(mu_);
    return kinds_.contains(std::string(kind));
  }
  void Join() { thread_.join(); }

 private:
  std::set<std::string> kinds_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::vector<ResultMessage> results_;
  std::jthread thread_;
};

TEST(ClaudeInteropTest, InitializeTurnPermissionAndInterrupt) {
  VELNOR_REQUIRE_PEER(
      base::Exists(ClaudeProgram()).value_or(false),
      "the Claude Code peer is not installed (scripts/bootstrap --tests installs it)");
  auto tmp = base::TempDir::Create("velnor-claude-interop-");
  ASSERT_TRUE(tmp);
  const std::string home = tmp->path() + "/home", work = tmp->path() + "/work";
  ASSERT_TRUE(base::MkdirAll(home));
  ASSERT_TRUE(base::MkdirAll(work));

  platform::ProcessOptions api_opts;
  api_opts.argv = {"python3", SourceDir() + "/testing/fakes/claude_fake_messages_api.py", "--log",
                   tmp->path() + "/api-requests.jsonl"};
  api_opts.stdout_io = platform::Stdio::Pipe();
  api_opts.stderr_io = platform::Stdio::Inherit();
  auto api = platform::Process::Start(std::move(api_opts));
  ASSERT_TRUE(api) << api.error().Message();
  struct Stop {
    platform::Process* p;
    ~Stop() {
      (void)p->Signal(SIGKILL);
      (void)p->Wait(base::Background());
    }
  } stop_api{api->get()};
  const std::string port = testutil::FirstLine((*api)->Stdout(), kWait);
  ASSERT_FALSE(port.empty());

  std::mutex mu;
  std::vector<std::string> asked;
  auto client = NewClient({
      WithCLIPath(ClaudeProgram()),
      WithCwd(work),
      WithEnv({{"HOME", home},
               {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + port},
               {"ANTHROPIC_API_KEY", "sk-ant-fake"},
               {"DISABLE_TELEMETRY", "1"},
               {"DISABLE_AUTOUPDATER", "1"},
               {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}),
      WithCanUseTool([&](const base::Context&, const ToolPermissionRequest& r)
                         -> std::shared_ptr<const PermissionResult> {
        std::lock_guard lock(mu);
        asked.push_back(r.tool_name + " " + r.arguments);
        return std::make_shared<PermissionAllow>();
      }),
      [&](Options& o) {
        o.config_dir = tmp->path() + "/config";
        o.skills_config.enable_skills = false;
        o.stderr_callback = [](std::string_view) {};
      },
  });
  ASSERT_TRUE(client) << client.error().Message();
  auto stream = (*client)->Stream(base::Background());
  ASSERT_TRUE(stream) << stream.error().Message();

  // Initialize: the program's catalogue and its own process id.
  InitializationInfo info = (*client)->InitializationInfo();
  EXPECT_FALSE(info.commands.empty());
  EXPECT_FALSE(info.models.empty());
  ASSERT_TRUE(info.pid.has_value());
  EXPECT_GT(*info.pid, 0);

  Turns turns(**stream);
  // A streamed turn.
  ASSERT_TRUE((*stream)->Send(base::Background(), "hello there"));
  auto first = turns.Result(1);
  ASSERT_TRUE(first) << "no result for the first turn";
  EXPECT_FALSE(first->is_error) << first->result;
  EXPECT_NE(turns.Text().find("echo: hello there"), std::string::npos) << turns.Text();

  // A tool that needs permission: asked on the control channel, allowed, run.
  const std::string made = work + "/made.txt";
  ASSERT_TRUE((*stream)->Send(base::Background(), "RUN TOOL " + made));
  auto second = turns.Result(2);
  ASSERT_TRUE(second) << "no result for the tool turn";
  EXPECT_FALSE(second->is_error) << second->result;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].starts_with("Bash ")) << asked[0];
    EXPECT_NE(asked[0].find("touch " + made), std::string::npos) << asked[0];
  }
  EXPECT_TRUE(base::Exists(made).value_or(false));
  EXPECT_NE(turns.Text().find("tool finished"), std::string::npos);
  // The program's own records decode too: its init line and the tool result it reports.
  EXPECT_TRUE(turns.Saw("system"));
  EXPECT_TRUE(turns.Saw("user"));

  // Switching the model and interrupting a slow turn.
  EXPECT_TRUE((*stream)->SetModel(base::Background(), "claude-sonnet-4-5-20250929"));
  ASSERT_TRUE((*stream)->Send(base::Background(), "SLOW please"));
  // Wait until the fake has the request, so the interrupt lands mid-turn.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (base::ReadFile(tmp->path() + "/api-requests.jsonl").value_or("").find("SLOW please") ==
         std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the slow turn never reached the API";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  base::Status interrupted = (*stream)->Interrupt(base::Background());
  EXPECT_TRUE(interrupted) << interrupted.error().Message();
  auto third = turns.Result(3);
  ASSERT_TRUE(third) << "the interrupted turn did not end";
  EXPECT_LT(turns.Text().size(), std::string("word ").size() * 120);  // it ended early

  EXPECT_TRUE((*stream)->Close());
  turns.Join();
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace velnor::claudeagent
