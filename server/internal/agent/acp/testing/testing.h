// Test helpers of the ACP adapter: scenarios for the scripted ACP agent
// (testing/fakes/acp_scripted_agent.py) built step by step, the agent started from one, what it
// recorded of the client's messages, and a recorder of a session's events.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "server/internal/agent/runtime.h"
#include "server/internal/agent/types/events.h"

namespace velnor::agent::acp::testing {

inline constexpr auto kWait = std::chrono::seconds(60);

// A context for one call to a scripted agent: it ends after kWait, so a hang fails the test.
base::Context TestContext();

// The steps of a scenario; texts are JSON values written as they are.
class Script {
 public:
  Script& Step(std::string json);
  // Waits for "initialize" and answers with these agent capabilities.
  Script& Initialize(std::string_view capabilities = "{}");
  // Waits for "session/new" and answers with this result.
  Script& NewSession(std::string_view result);
  // Waits for a message with this method and keeps it under `as` (the method when empty).
  Script& Expect(std::string_view method, std::string_view as = "");
  Script& Reply(std::string_view as, std::string_view result);
  Script& ReplyError(std::string_view as, std::string_view error);
  // A "session/update" notification for the session.
  Script& Update(std::string_view session_id, std::string_view update);
  // The same update n times in one write.
  Script& Flood(int n, std::string_view session_id, std::string_view update);
  Script& Notify(std::string_view method, std::string_view params);
  // A request from the agent with the id written so.
  Script& Request(std::string_view raw_id, std::string_view method, std::string_view params);
  // Waits for the client's answer to a request of that id.
  Script& ExpectResponse(std::string_view raw_id);
  Script& Stderr(std::string_view text);
  Script& Exit(int code);
  // From here on, answers every request by the rules of that file, read again for each
  // request (see the scripted agent's own description).
  Script& Serve(std::string_view rules_path);

  const std::vector<std::string>& steps() const { return steps_; }

 private:
  std::vector<std::string> steps_;
};

// A scripted agent's files: its scenario and what it records. The agent itself is started by
// whoever uses OpenInput (a runtime, an importer).
class ScriptedAgent {
 public:
  explicit ScriptedAgent(const Script& script, std::string agent_name = "scripted");

  // Where the test may put files of its own.
  const std::string& dir() const { return dir_->path(); }
  // The client's messages in the order the agent read them.
  std::vector<boost::json::object> Received() const;
  // Those with the method.
  std::vector<boost::json::object> Received(std::string_view method) const;
  // The client's answer to the agent's request of that id; an empty object when none.
  boost::json::object ResponseTo(std::string_view raw_id) const;

  const std::string& agent_name() const { return agent_name_; }
  std::string command() const;
  std::vector<std::string> args() const;
  // An open of this agent for a session key, rooted at dir().
  agent::ACPRuntimeOpenInput OpenInput(std::string session_key) const;

 private:
  std::optional<base::TempDir> dir_;
  std::string agent_name_;
  std::string scenario_;
  std::string record_;
};

// Records the events a session delivers and watches how they are delivered.
class EventLog {
 public:
  // The handler to give OnUpdate. hold, when set, is how long each call of that event type
  // takes (to widen the window in which an unserialised delivery would overlap).
  types::UpdateHandler Handler(std::string hold_type = "",
                               std::chrono::milliseconds hold = std::chrono::milliseconds(0));
  std::vector<types::Event> Events();
  std::vector<std::string> Types();
  // The payloads of the events of this type, in order.
  template <class T>
  std::vector<T> Payloads(std::string_view type) {
    std::vector<T> out;
    for (const types::Event& e : Events()) {
      if (e.type == type) out.push_back(std::get<T>(e.data));
    }
    return out;
  }
  // The most calls of the handler that were running at one time.
  int MaxConcurrent();
  // Calls made after Seal().
  int LateCalls();
  void Seal();
  // Waits until an event of the type has arrived.
  bool WaitFor(std::string_view type);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<types::Event> events_;
  int running_ = 0;
  int max_running_ = 0;
  bool sealed_ = false;
  int late_ = 0;
};

// The text of every message chunk, joined.
std::string ChunkText(EventLog& log);

}  // namespace velnor::agent::acp::testing
