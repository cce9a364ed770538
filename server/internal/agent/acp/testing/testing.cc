/*
 * Builds scenarios as JSON text for a scripted Python agent, writes them to a temporary directory
 * and reads back the messages the agent recorded there. Script collects steps in call order; the
 * ScriptedAgent constructor joins them into one file, so a step added afterwards does not reach
 * the agent. Received and ResponseTo parse the record afresh on each call and can therefore be
 * polled while the agent runs. EventLog works apart from both: its handler appends session events
 * and counts overlapping and late calls, all under one mutex.
 */
#include "server/internal/agent/acp/testing/testing.h"

#include <boost/json.hpp>

#include <thread>

#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "testing/testutil/source_dir.h"

namespace velnor::agent::acp::testing {

namespace {

std::string Q(std::string_view s) { return base::json::QuoteString(s); }

// Only the method is quoted. params goes in as it is and must already be valid JSON: "a/b" with
// "{}" gives {"jsonrpc":"2.0","method":"a/b","params":{}}.
std::string Message(std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","method":)" + Q(method) + R"(,"params":)" + std::string(params) + "}";
}

}  // namespace

base::Context TestContext() { return base::WithTimeout(base::Background(), kWait).first; }

// The text is not checked here. All steps end up in one JSON array, so a single malformed step
// makes the whole scenario unreadable.
Script& Script::Step(std::string json) {
  steps_.push_back(std::move(json));
  return *this;
}

Script& Script::Initialize(std::string_view capabilities) {
  Expect("initialize");
  return Reply("initialize", R"({"protocolVersion":1,"agentCapabilities":)" +
                                 std::string(capabilities) + R"(,"authMethods":[]})");
}

Script& Script::NewSession(std::string_view result) {
  Expect("session/new");
  return Reply("session/new", result);
}

// `as` is the label a later Reply or ReplyError names to say which message it answers. Because it
// falls back to the method, Initialize and NewSession can reply under the method name.
Script& Script::Expect(std::string_view method, std::string_view as) {
  return Step(R"({"expect":)" + Q(method) + R"(,"as":)" + Q(as.empty() ? method : as) + "}");
}

Script& Script::Reply(std::string_view as, std::string_view result) {
  return Step(R"({"reply":)" + Q(as) + R"(,"result":)" + std::string(result) + "}");
}

Script& Script::ReplyError(std::string_view as, std::string_view error) {
  return Step(R"({"reply":)" + Q(as) + R"(,"error":)" + std::string(error) + "}");
}

Script& Script::Update(std::string_view session_id, std::string_view update) {
  return Step(R"({"send":)" +
              Message("session/update", R"({"sessionId":)" + Q(session_id) + R"(,"update":)" +
                                            std::string(update) + "}") +
              "}");
}

// The step holds the message once beside the count, so the scenario stays small however large n
// is.
Script& Script::Flood(int n, std::string_view session_id, std::string_view update) {
  return Step(R"({"flood":)" + std::to_string(n) + R"(,"send":)" +
              Message("session/update", R"({"sessionId":)" + Q(session_id) + R"(,"update":)" +
                                            std::string(update) + "}") +
              "}");
}

Script& Script::Notify(std::string_view method, std::string_view params) {
  return Step(R"({"send":)" + Message(method, params) + "}");
}

// raw_id is spliced in as JSON, which lets a test choose the type of the id: 7 makes a number, "7"
// with its quotes makes a string.
Script& Script::Request(std::string_view raw_id, std::string_view method, std::string_view params) {
  return Step(R"({"send":{"jsonrpc":"2.0","id":)" + std::string(raw_id) + R"(,"method":)" +
              Q(method) + R"(,"params":)" + std::string(params) + "}}");
}

// Here the id travels as a string that holds its JSON text: 7 becomes "7". Pass the same raw_id as
// to Request.
Script& Script::ExpectResponse(std::string_view raw_id) {
  return Step(R"({"expect_response":)" + Q(raw_id) + "}");
}

Script& Script::Stderr(std::string_view text) { return Step(R"({"stderr":)" + Q(text) + "}"); }

Script& Script::Exit(int code) { return Step(R"({"exit":)" + std::to_string(code) + "}"); }

Script& Script::Serve(std::string_view rules_path) {
  return Step(R"({"serve":)" + Q(rules_path) + "}");
}

ScriptedAgent::ScriptedAgent(const Script& script, std::string agent_name)
    : agent_name_(std::move(agent_name)) {
  auto dir = base::TempDir::Create("velnor-acp-agent-");
  if (!dir) std::abort();
  dir_.emplace(std::move(*dir));
  // The agent learns this path from the scenario. The file is not created here, so it may be
  // missing until the agent writes to it.
  record_ = dir_->path() + "/record.jsonl";
  scenario_ = dir_->path() + "/scenario.json";
  std::string steps = "[" + base::JoinStrings(script.steps(), ",") + "]";
  if (!base::WriteFile(scenario_, R"({"record":)" + Q(record_) + R"(,"steps":)" + steps + "}")) {
    std::abort();
  }
}

std::vector<boost::json::object> ScriptedAgent::Received() const {
  std::vector<boost::json::object> out;
  auto text = base::ReadFile(record_);
  // No record yet counts as no messages, not as an error.
  if (!text) return out;
  for (const std::string& line : base::Split(*text, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    auto v = base::json::Parse(line);
    // A line that does not parse is skipped, such as a last line read while the agent is still
    // writing it.
    if (v && v->is_object()) out.push_back(v->as_object());
  }
  return out;
}

std::vector<boost::json::object> ScriptedAgent::Received(std::string_view method) const {
  std::vector<boost::json::object> out;
  for (boost::json::object& m : Received()) {
    if (base::json::LooseString(m, "method") == method) out.push_back(std::move(m));
  }
  return out;
}

boost::json::object ScriptedAgent::ResponseTo(std::string_view raw_id) const {
  for (boost::json::object& m : Received()) {
    const boost::json::value* id = m.if_contains("id");
    // An object with a method is the client's own request or notification. Its id may equal one of
    // the agent's, since each side of JSON-RPC numbers its own requests, so only objects without a
    // method count as answers.
    if (m.contains("method") || id == nullptr) continue;
    // Compares the serialised id, so a number 7 matches raw_id 7 but not "7" in quotes. The first
    // match wins.
    if (base::json::Write(*id) == raw_id) return std::move(m);
  }
  return {};
}

std::string ScriptedAgent::command() const { return "python3"; }

std::vector<std::string> ScriptedAgent::args() const {
  // The agent runs in its own working directory: the script's path must not be relative.
  const std::string script = testutil::SourceDir() + "/testing/fakes/acp_scripted_agent.py";
  base::Result<std::string> abs = base::paths::Abs(script);
  return {abs ? *abs : script, scenario_};
}

agent::ACPRuntimeOpenInput ScriptedAgent::OpenInput(std::string session_key) const {
  return agent::ACPRuntimeOpenInput{.agent_name = agent_name_,
                                    .session_key = std::move(session_key),
                                    .root_path = dir_->path(),
                                    .command = command(),
                                    .args = args(),
                                    .cwd = dir_->path()};
}

// The handler captures this, so the log must outlive every session that holds it. Events are
// appended after the hold, hence in the order the calls finish, while lateness is judged on entry:
// a call begun before Seal is not late even if it ends after it.
types::UpdateHandler EventLog::Handler(std::string hold_type, std::chrono::milliseconds hold) {
  return [this, hold_type = std::move(hold_type), hold](const types::EventType& type,
                                                        const std::string& session_id,
                                                        const types::EventData& data) {
    {
      std::lock_guard lock(mu_);
      ++running_;
      max_running_ = std::max(max_running_, running_);
      if (sealed_) ++late_;
    }
    // Sleeps without the mutex. Were it held, overlapping calls would queue on it and max_running_
    // could not rise above 1.
    if (!hold_type.empty() && type == hold_type) std::this_thread::sleep_for(hold);
    std::lock_guard lock(mu_);
    --running_;
    events_.push_back({type, session_id, data});
    cv_.notify_all();
  };
}

// Returns a copy, so callers can walk the events while the handler goes on appending.
std::vector<types::Event> EventLog::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> EventLog::Types() {
  std::vector<std::string> out;
  for (const types::Event& e : Events()) out.push_back(e.type);
  return out;
}

int EventLog::MaxConcurrent() {
  std::lock_guard lock(mu_);
  return max_running_;
}

int EventLog::LateCalls() {
  std::lock_guard lock(mu_);
  return late_;
}

void EventLog::Seal() {
  std::lock_guard lock(mu_);
  sealed_ = true;
}

// Looks through everything recorded so far, so an event that came before the call satisfies it at
// once, also on a repeated call. Gives false when kWait passes without one.
bool EventLog::WaitFor(std::string_view type) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kWait, [&] {
    for (const types::Event& e : events_) {
      if (e.type == type) return true;
    }
    return false;
  });
}

// Joins the chunks of all sessions in recorded order. Payloads uses std::get, so a message chunk
// event that carries another payload type throws.
std::string ChunkText(EventLog& log) {
  std::string out;
  for (const types::MessageChunk& c :
       log.Payloads<types::MessageChunk>(types::kEventMessageChunk)) {
    out += c.content;
  }
  return out;
}

}  // namespace velnor::agent::acp::testing
