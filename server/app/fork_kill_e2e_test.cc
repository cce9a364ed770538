// Session forks cut by kill -9 at random moments, with the real velnor executable: after every
// restart each listed session is either the source or a whole fork (every exchange of the
// history, and bound to its agent session), never a fork that holds part of its history.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/app/internal/service_test_support.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/manager.h"

namespace velnor::app {
namespace {

namespace json = boost::json;
namespace paths = base::paths;
using agent::acp::testing::Script;
using agent::acp::testing::ScriptedAgent;

// The source's history: turns of a short question and a long reply, so that copying it takes a
// while and a kill often lands in the middle.
constexpr int kTurns = 24;
constexpr size_t kReplyBytes = 512 * 1024;

std::string ReplyText(int turn) {
  std::string text = "reply " + std::to_string(turn) + " ";
  text.resize(kReplyBytes, static_cast<char>('a' + turn % 26));
  return text;
}

class ForkKill : public testing::ServiceProcessTest {
 protected:
  void SetUp() override {
    ServiceProcessTest::SetUp();
    root_dir_ = paths::Join({tmp_->path(), "work", "proj"});
    ASSERT_TRUE(base::MkdirAll(root_dir_));
  }

  // Every fork opens a new session of this ACP agent.
  void UseAgent(const ScriptedAgent& agent) {
    json::array args;
    for (const auto& a : agent.args()) args.emplace_back(a);
    json::object cfg{{"agents", json::array{json::object{{"name", "scripted"},
                                                         {"command", agent.command()},
                                                         {"protocol", "acp"},
                                                         {"args", args}}}}};
    ASSERT_TRUE(base::WriteFile(paths::Join({state_, "agents.json"}), json::serialize(cfg)));
  }

  std::shared_ptr<session::Manager> Store() {
    fs::RootInfo root = fs::NewRootInfo("proj", "proj", root_dir_);
    root.home_dir = home_;
    return session::NewManager(root, config::Environment(state_, home_));
  }

  // The source session, written while the service is down.
  std::string Seed() {
    auto store = Store();
    const base::Context ctx = base::Background();
    auto s = store->Create(ctx, {.type = "chat", .agent = "scripted", .name = "Source"});
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return "";
    for (int turn = 0; turn < kTurns; ++turn) {
      EXPECT_TRUE(store->AddExchangeForAgent(
          ctx, (*s)->key,
          {.role = "user", .content = "ask " + std::to_string(turn), .agent = "scripted"}));
      EXPECT_TRUE(store->AddExchangeForAgent(
          ctx, (*s)->key, {.role = "agent", .content = ReplyText(turn), .agent = "scripted"}));
    }
    EXPECT_TRUE(store->UpdateAgentState(ctx, (*s)->key, "scripted", 2 * kTurns, "S0"));
    EXPECT_TRUE(store->Shutdown());
    return (*s)->key;
  }

  std::string ForkBody(const std::string& source) {
    return base::json::Write(json::object{
        {"root_id", "proj"}, {"session_key", source}, {"seq", 2 * kTurns}, {"independent", true}});
  }

  // The keys of the listed sessions.
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    auto r = Do("GET", "/api/sessions?root=proj&limit=500");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
    if (!r) return out;
    auto v = base::json::Parse(r->body);
    if (!v || !v->is_object() || !v->as_object().contains("items")) return out;
    for (const auto& s : v->as_object().at("items").as_array()) {
      out.emplace_back(s.at("key").as_string());
    }
    return out;
  }

  // Empty when the listed fork holds the source's whole history; else what it holds.
  std::string Incomplete(const std::string& key) {
    auto r = Do("GET", "/api/sessions/" + key + "?root=proj");
    if (!r || r->status != 200) return "unreadable: " + (r ? r->body : r.error().Message());
    auto v = base::json::Parse(r->body);
    if (!v || !v->is_object()) return "not json";
    const auto& ex = v->as_object().at("exchanges").as_array();
    if (ex.size() != 2 * kTurns) return std::to_string(ex.size()) + " exchanges";
    for (int turn = 0; turn < kTurns; ++turn) {
      if (ex[2 * turn + 1].at("content").as_string() != ReplyText(turn)) {
        return "reply " + std::to_string(turn) + " differs";
      }
    }
    return "";
  }

  std::string root_dir_;
};

TEST_F(ForkKill, EveryRestartListsOnlyWholeForks) {
  Script script;
  script.Initialize().NewSession(R"({"sessionId":"F1"})").Step(R"({"wait_eof": true})");
  ScriptedAgent agent(script);
  ASSERT_NO_FATAL_FAILURE(UseAgent(agent));
  ASSERT_NO_FATAL_FAILURE(Start());
  auto added = Do("POST", "/api/dirs", base::json::Write(json::object{{"path", root_dir_}}));
  ASSERT_TRUE(added && added->status == 200) << (added ? added->body : added.error().Message());
  Kill();
  const std::string source = Seed();
  ASSERT_FALSE(source.empty());
  ASSERT_NO_FATAL_FAILURE(Start());

  // One fork to its end sets the window the kills land in.
  const auto t0 = std::chrono::steady_clock::now();
  auto first = Do("POST", "/api/sessions/fork", ForkBody(source));
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : first.error().Message());
  const auto window = std::chrono::steady_clock::now() - t0;
  std::set<std::string> checked = {source};
  for (const std::string& key : Listed()) {
    if (checked.insert(key).second) {
      ASSERT_EQ(Incomplete(key), "") << key;
    }
  }
  ASSERT_EQ(checked.size(), 2u);

  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  const int64_t window_us = std::max<int64_t>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(window).count());
  std::uniform_int_distribution<int64_t> delay_us(0, window_us);
  constexpr int kKills = 16;
  int whole = 0;
  for (int i = 0; i < kKills; ++i) {
    std::jthread client([&] { (void)Do("POST", "/api/sessions/fork", ForkBody(source)); });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    Kill();
    client.join();
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const std::string& key : Listed()) {
      if (!checked.insert(key).second) continue;
      ASSERT_EQ(Incomplete(key), "")
          << "kill " << i << " (seed " << seed << ") left fork " << key << " unfinished\nlog:\n"
          << Log();
      ++whole;
    }
  }
  Kill();
  // Every fork kept is bound to the agent session opened for it.
  auto store = Store();
  auto metas = store->ListMetas(base::Background());
  ASSERT_TRUE(metas) << metas.error().Message();
  for (const auto& s : *metas) {
    if (s->key == source) continue;
    auto binding = store->FindAgentBinding(base::Background(), s->key, "scripted");
    ASSERT_TRUE(binding) << binding.error().Message();
    ASSERT_TRUE(binding->has_value()) << "fork " << s->key << " has no agent binding";
    EXPECT_EQ((*binding)->agent_session_id, "F1");
  }
  const std::string log = Log();
  size_t removed = 0;
  for (size_t at = log.find("removed unfinished session"); at != std::string::npos;
       at = log.find("removed unfinished session", at + 1)) {
    ++removed;
  }
  std::printf(
      "kill -9 during forks: %d of %d kills left a whole fork, %zu an unfinished one that the "
      "restart removed (seed %u, window %lld us)\n",
      whole, kKills, removed, seed, static_cast<long long>(window_us));
}

}  // namespace
}  // namespace velnor::app
