// How a turn ends, whichever entry ran it, with the real velnor executable and the scripted ACP
// agent: for each entry (a WebSocket chat message, an HTTP message, a task stage, a scheduled
// run-now) and each ending (completed, an agent error, an agent error whose text says
// "cancelled", the user's session.cancel, an edit's interrupt, the service's stop), what the
// service recorded, whether the notification script heard of the turn, and that a message
// queued while the turn ran reaches the agent after it.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/net/websocket.h"
#include "server/app/internal/service_test_support.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/sqlite3_cli.h"

namespace velnor::app::turn_endings_test {
namespace {

namespace json = boost::json;
namespace paths = base::paths;
using agent::acp::testing::Script;
using agent::acp::testing::ScriptedAgent;

std::string Text(const json::value* v) {
  return v && v->is_string() ? std::string(v->as_string()) : "";
}
std::string Text(const json::object& o, std::string_view key) { return Text(o.if_contains(key)); }

// One frame the service sent to the test's WebSocket client.
struct Frame {
  std::string type;
  std::string id;
  json::object payload;
};

// A browser: one connection to "/ws" whose frames a thread of its own collects.
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}
  ~Browser() {
    cancel_();
    if (ws_) (void)ws_->Close(base::Background(), net::kCloseNormal);
    if (reader_.joinable()) reader_.join();
  }

  base::Status Dial() {
    auto dialed = net::DialWebSocket(
        ctx_, "ws://127.0.0.1:" + std::to_string(port_) + "/ws?client_id=turn-endings");
    if (!dialed) return base::Unexpected(dialed.error());
    ws_.emplace(std::move(dialed->conn));
    reader_ = std::thread([this] {
      while (true) {
        auto msg = ws_->Read(ctx_);
        if (!msg) return;
        auto v = base::json::Parse(msg->data);
        if (!v || !v->is_object()) continue;
        const json::object& o = v->as_object();
        Frame f{Text(o, "type"), Text(o, "id"), {}};
        if (const json::value* p = o.if_contains("payload"); p && p->is_object()) {
          f.payload = p->as_object();
        }
        std::lock_guard lock(mu_);
        frames_.push_back(std::move(f));
      }
    });
    return {};
  }

  void Send(const std::string& id, const std::string& type, const json::object& payload) {
    json::object frame{{"type", type}, {"payload", payload}};
    if (!id.empty()) frame["id"] = id;
    EXPECT_TRUE(ws_->WriteText(ctx_, json::serialize(frame)));
  }
  void Watch(const std::string& key) {
    Send("", "session.ready", {{"root_id", "proj"}, {"session_key", key}});
  }

  // The frames of the type about the session.
  std::vector<Frame> Of(const std::string& type, const std::string& key) {
    std::lock_guard lock(mu_);
    std::vector<Frame> out;
    for (const Frame& f : frames_) {
      if (f.type == type && Text(f.payload, "session_key") == key) out.push_back(f);
    }
    return out;
  }
  bool Has(const std::string& type, const std::string& key, const std::string& id) {
    for (const Frame& f : Of(type, key)) {
      if (f.id == id) return true;
    }
    return false;
  }
  // The "error" events streamed to the session.
  std::vector<std::string> Errors(const std::string& key) {
    std::vector<std::string> out;
    for (const Frame& f : Of("session.stream", key)) {
      const json::value* ev = f.payload.if_contains("event");
      if (ev && ev->is_object() && Text(ev->as_object(), "type") == "error") {
        out.push_back(json::serialize(ev->at("data")));
      }
    }
    return out;
  }
  // Every frame about the session, for a failure's message.
  std::string Dump(const std::string& key) {
    std::lock_guard lock(mu_);
    std::string out;
    for (const Frame& f : frames_) {
      if (Text(f.payload, "session_key") == key) {
        out += f.type + " " + f.id + " " + json::serialize(f.payload) + "\n";
      }
    }
    return out;
  }
  // The key that session.accepted gave the request.
  std::string AcceptedKey(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const Frame& f : frames_) {
      if (f.type == "session.accepted" && f.id == id) return Text(f.payload, "session_key");
    }
    return "";
  }

 private:
  int port_;
  std::pair<base::Context, base::CancelFunc> ctx_cancel_ = base::WithCancel(base::Background());
  base::Context ctx_ = ctx_cancel_.first;
  base::CancelFunc cancel_ = ctx_cancel_.second;
  std::optional<net::WebSocket> ws_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<Frame> frames_;
};

enum class Entry { kWebSocket, kHTTP, kStage, kGroup, kScheduled };
enum class Ending {
  kCompleted,
  kAgentError,
  kAgentErrorSaysCancelled,
  kUserCancel,
  kEditInterrupt,
  kServiceStop,
  // The agent refuses to open the session, in words that read as a cancel.
  kSessionRefusedSaysCancelled
};

std::string Name(Entry e) {
  switch (e) {
    case Entry::kWebSocket:
      return "ws";
    case Entry::kHTTP:
      return "http";
    case Entry::kStage:
      return "stage";
    case Entry::kGroup:
      return "group";
    case Entry::kScheduled:
      return "scheduled";
  }
  return "";
}
std::string Name(Ending e) {
  switch (e) {
    case Ending::kCompleted:
      return "completed";
    case Ending::kAgentError:
      return "error";
    case Ending::kAgentErrorSaysCancelled:
      return "error-says-cancelled";
    case Ending::kUserCancel:
      return "user-cancel";
    case Ending::kEditInterrupt:
      return "edit";
    case Ending::kServiceStop:
      return "stop";
    case Ending::kSessionRefusedSaysCancelled:
      return "new-session-error-says-cancelled";
  }
  return "";
}

constexpr std::string_view kRefused = "request refused by the provider";
constexpr std::string_view kProviderCancelled = "the model provider cancelled the request";
constexpr std::string_view kLoginCancelled = "login cancelled: run the agent once to log in";

class TurnEndings : public testing::ServiceProcessTest {
 protected:
  void SetUp() override {
    ServiceProcessTest::SetUp();
    root_dir_ = paths::Join({tmp_->path(), "work", "proj"});
    notes_ = paths::Join({tmp_->path(), "notes"});
    rules_ = paths::Join({tmp_->path(), "rules.json"});
    for (const auto& d : {root_dir_, notes_}) ASSERT_TRUE(base::MkdirAll(d));
    agent_.emplace(Script().Initialize().Serve(rules_));
    json::object entry{{"name", "scripted"}, {"command", agent_->command()}, {"protocol", "acp"}};
    json::array args;
    for (const std::string& a : agent_->args()) args.emplace_back(a);
    entry["args"] = args;
    ASSERT_TRUE(base::WriteFile(paths::Join({state_, "agents.json"}),
                                json::serialize(json::object{{"agents", json::array{entry}}})));
    // Each notification in a file of its own, written whole before it gets its name.
    notify_ = paths::Join({tmp_->path(), "notify.sh"});
    ASSERT_TRUE(base::WriteFile(
        notify_,
        "#!/bin/sh\ncat > " + notes_ + "/.n.$$ && mv " + notes_ + "/.n.$$ " + notes_ + "/n.$$\n",
        0755));
  }

  // The rules of the agent: a held turn for each tag (in its prompt as "[tag]", unless when
  // names other text), ended as the tag's ending asks; any other prompt is answered at once.
  void WriteRules(const std::vector<std::pair<std::string, Ending>>& rows) {
    for (const auto& [tag, ending] : rows) ASSERT_NO_FATAL_FAILURE(AddRule(tag, ending));
  }
  void AddRule(const std::string& tag, Ending ending, const std::string& when = "") {
    json::object rule{{"when", when.empty() ? "[" + tag + "]" : when}, {"hold", Release(tag)}};
    if (ending == Ending::kAgentError || ending == Ending::kAgentErrorSaysCancelled) {
      // Without reply text, so that the turn does not try to recover by asking the agent to
      // continue.
      rule["error"] =
          json::object{{"code", -32603},
                       {"message", ending == Ending::kAgentError ? kRefused : kProviderCancelled}};
    } else {
      rule["chunks"] = json::array{"working on " + tag};
    }
    if (ending == Ending::kSessionRefusedSaysCancelled) return;  // see RefuseNextSession
    held_rules_.push_back(rule);
    ASSERT_NO_FATAL_FAILURE(SaveRules());
  }
  // The next session the agent is asked to open is held, then refused with an error whose text
  // reads as a cancel; Begin lifts the rule once the agent has that request, so that later
  // sessions open.
  void RefuseNextSession(const std::string& tag) {
    refuse_ = json::object{{"hold", Release(tag)},
                           {"error", json::object{{"code", -32603}, {"message", kLoginCancelled}}}};
    ASSERT_NO_FATAL_FAILURE(SaveRules());
  }
  void SaveRules() {
    json::array prompt = held_rules_;
    prompt.push_back(json::object{{"chunks", json::array{"ok"}}});
    json::object rules{{"prompt", prompt}};
    if (!refuse_.empty()) rules["new"] = json::array{refuse_};
    // The agent reads the file while it is rewritten.
    ASSERT_TRUE(base::WriteFileAtomic(rules_, json::serialize(rules)));
  }
  std::string Release(const std::string& tag) {
    std::string name = tag;
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    return paths::Join({tmp_->path(), "release-" + name});
  }

  // Starts the service; the first time, it is given the project too.
  void StartService() {
    ASSERT_NO_FATAL_FAILURE(Start({"-notify-script", notify_}));
    if (!added_) {
      json::object body{{"path", root_dir_}};
      auto r = Do("POST", "/api/dirs", json::serialize(body));
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
      added_ = true;
    }
    browser_.emplace(port_);
    ASSERT_TRUE(browser_->Dial());
  }
  // SIGTERM, and the exit that follows.
  void Stop() {
    ASSERT_TRUE(proc_->Signal(SIGTERM));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    auto st = proc_->Wait(ctx);
    ASSERT_TRUE(st) << Log();
    EXPECT_EQ(st->code, 0) << Log();
    proc_.reset();
    browser_.reset();
  }

  json::value Call(const std::string& method, const std::string& path, const json::object& body,
                   int want = 200) {
    auto r = Do(method, path, body.empty() ? "" : json::serialize(body));
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().Message());
    if (!r) return nullptr;
    EXPECT_EQ(r->status, want) << path << ": " << r->body;
    auto v = base::json::Parse(r->body);
    return v ? *v : json::value();
  }

  // The texts of the prompts the agent received.
  std::vector<std::string> Prompts() {
    std::vector<std::string> out;
    for (const json::object& m : agent_->Received("session/prompt")) {
      std::string text;
      const json::value* blocks = m.at("params").as_object().if_contains("prompt");
      if (blocks && blocks->is_array()) {
        for (const json::value& b : blocks->as_array()) {
          if (b.is_object()) text += Text(b.as_object(), "text") + "\n";
        }
      }
      out.push_back(text);
    }
    return out;
  }
  bool Received(const std::string& text) {
    for (const std::string& p : Prompts()) {
      if (p.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The notifications the script received.
  std::vector<json::object> Notes() {
    std::vector<json::object> out;
    for (const auto& e : base::ReadDir(notes_).value_or(std::vector<base::FileInfo>{})) {
      if (!e.name.starts_with("n.")) continue;
      auto v = base::json::Parse(base::ReadFile(paths::Join({notes_, e.name})).value_or(""));
      if (v && v->is_object()) out.push_back(v->as_object());
    }
    return out;
  }
  // Those of a type about a session (sessionKey) or a scheduled task (taskId).
  std::vector<json::object> Notes(const std::string& type, const std::string& data_key,
                                  const std::string& value) {
    std::vector<json::object> out;
    for (json::object& n : Notes()) {
      const json::value* data = n.if_contains("data");
      if (Text(n, "type") == type && data && data->is_object() &&
          Text(data->as_object(), data_key) == value) {
        out.push_back(std::move(n));
      }
    }
    return out;
  }

  bool Replying(const std::string& key) {
    auto r = Do("GET", "/api/replying-sessions");
    if (!r || r->status != 200) return true;
    return r->body.find("\"" + key + "\"") != std::string::npos;
  }

  json::object Session(const std::string& key) {
    json::value v = Call("GET", "/api/sessions/" + key + "?root=proj", {});
    return v.is_object() ? v.as_object() : json::object();
  }

  std::string Db() { return paths::Join({root_dir_, ".velnor", "tasks", "task-kanban.db"}); }
  std::string Query(const std::string& sql) {
    return std::string(base::TrimSpace(testutil::Sqlite3Query(Db(), sql).value_or("<unreadable>")));
  }
  std::string Runs(const std::string& task) {
    return Query(
        "SELECT group_concat(stage_index || ':' || status, ',') FROM (SELECT * FROM "
        "stage_runs WHERE task_id='" +
        task + "' ORDER BY created_at, rowid)");
  }
  // The task's events that tell how its stages went (not the changes of its session's flags,
  // which carry "aux_flags").
  std::string Events(const std::string& task) {
    return Query(
        "SELECT group_concat(type, ',') FROM (SELECT type FROM task_events WHERE task_id='" + task +
        "' AND type IN ('stage_started','stage_succeeded','agent_session_error',"
        "'execution_interrupted','auto_advanced','completed') AND "
        "json_extract(payload_json, '$.aux_flags') IS NULL ORDER BY created_at, rowid)");
  }
  std::string StageError(const std::string& task) {
    return Query("SELECT json_extract(payload_json, '$.message') FROM task_events WHERE task_id='" +
                 task +
                 "' AND type='agent_session_error' AND "
                 "json_extract(payload_json, '$.aux_flags') IS NULL");
  }
  std::string TaskState(const std::string& task) {
    return Query("SELECT status || ':' || scheduler_admitted FROM tasks WHERE id='" + task + "'");
  }

  // A template of a user stage and two agent stages that advance by themselves: the first runs
  // the task's input, the second a prompt answered at once.
  std::string StageTemplate() {
    json::value t = Call(
        "POST", "/api/task-templates",
        *base::json::ParseObject(
            R"({"name":"Build","stages":[{"position":0,"snapshot":{"name":"Brief","role":"user"}},)"
            R"({"position":1,"snapshot":{"name":"Work","role":"agent","agent":"scripted",)"
            R"("prompt_template":"{previous_input}","auto_advance":true}},)"
            R"({"position":2,"snapshot":{"name":"More","role":"agent","agent":"scripted",)"
            R"("prompt_template":"more","auto_advance":true}}]})"));
    return Text(t.as_object(), "id");
  }

  // A template of one user stage, for a group's task.
  std::string PartTemplate() {
    json::value t =
        Call("POST", "/api/task-templates",
             *base::json::ParseObject(R"({"name":"Part","stages":[{"position":0,)"
                                      R"("snapshot":{"name":"Brief","role":"user"}}]})"));
    return Text(t.as_object(), "id");
  }

  // A scheduled prompt that runs only when asked.
  std::string Scheduled(const std::string& prompt) {
    json::value t = Call("POST", "/api/scheduled-agent-tasks",
                         {{"root_id", "proj"},
                          {"name", "sched " + prompt},
                          {"enabled", false},
                          {"task_cron", "0 3 * * *"},
                          {"agent", "scripted"},
                          {"prompt", prompt},
                          {"new_session_cron", ""},
                          {"fixed_session_key", ""}});
    return Text(t.at("task").as_object(), "id");
  }
  json::object ScheduledTask(const std::string& id) {
    json::value listed = Call("GET", "/api/scheduled-agent-tasks?root=proj", {});
    for (const json::value& t : listed.at("tasks").as_array()) {
      if (Text(t.as_object(), "id") == id) return t.as_object();
    }
    return {};
  }

  std::optional<ScriptedAgent> agent_;
  std::optional<Browser> browser_;
  std::string root_dir_, notes_, rules_, notify_;
  bool added_ = false;
  json::array held_rules_;
  json::object refuse_;
};

// One turn of a row: where it runs and how the test learns that it ended.
struct Turn {
  std::string key;         // the session
  std::string request_id;  // the id its session.done carries, when the entry gives one
  std::string task;        // the task of a stage, the scheduled task of a run
  std::thread run_now;     // a scheduled run-now answers once the run has ended

  ~Turn() {
    if (run_now.joinable()) run_now.join();
  }
};

// The rows of one entry at a time.
class TurnEndingsOf : public TurnEndings {
 protected:
  // An open chat session with the agent, made by a first message.
  void OpenChat(const std::string& tag, Turn& turn) {
    const std::string first = "m-first-" + tag;
    browser_->Send(first, "session.message",
                   {{"root_id", "proj"},
                    {"session_key", ""},
                    {"content", "hello (" + tag + ")"},
                    {"type", "chat"},
                    {"agent", "scripted"}});
    ASSERT_TRUE(testutil::Eventually([&] {
      turn.key = browser_->AcceptedKey(first);
      return !turn.key.empty() && browser_->Has("session.done", turn.key, first);
    })) << Log();
  }

  json::object Group(const std::string& id) {
    json::value v = Call("GET", "/api/task-groups/" + id + "?root=proj", {});
    const json::value* g = v.is_object() ? v.as_object().if_contains("group") : nullptr;
    return g && g->is_object() ? g->as_object() : json::object();
  }

  // Starts a turn of the entry with the prompt and returns once the agent holds it.
  void Begin(const std::string& tag, Ending ending, const std::string& prompt, Turn& turn) {
    const size_t opened = agent_->Received("session/new").size();
    if (ending == Ending::kSessionRefusedSaysCancelled) {
      ASSERT_NO_FATAL_FAILURE(RefuseNextSession(tag));
    }
    switch (entry_) {
      case Entry::kWebSocket: {
        turn.request_id = "m-" + tag;
        browser_->Send(turn.request_id, "session.message",
                       {{"root_id", "proj"},
                        {"session_key", ""},
                        {"content", prompt},
                        {"type", "chat"},
                        {"agent", "scripted"}});
        ASSERT_TRUE(testutil::Eventually([&] {
          turn.key = browser_->AcceptedKey(turn.request_id);
          return !turn.key.empty();
        })) << Log();
        break;
      }
      case Entry::kHTTP: {
        ASSERT_NO_FATAL_FAILURE(OpenChat(tag, turn));
        json::value sent = Call("POST", "/api/sessions/" + turn.key + "/messages",
                                {{"root_id", "proj"}, {"message", prompt}}, 202);
        ASSERT_EQ(sent.at("queued"), false);
        turn.request_id = Text(sent.as_object(), "request_id");
        break;
      }
      case Entry::kStage: {
        json::value made =
            Call("POST", "/api/tasks",
                 {{"root_id", "proj"}, {"task_template_id", template_}, {"input", prompt}});
        turn.task = Text(made.at("task").as_object(), "id");
        ASSERT_FALSE(turn.task.empty());
        Call("POST", "/api/tasks/" + turn.task + "/next", {{"root_id", "proj"}});
        break;
      }
      case Entry::kGroup: {
        // The parent conversation, whose last exchange names the agent of the group's turns,
        // and a group of one task, approved: once the task is accepted, the group turn asks the
        // parent for the group's acceptance.
        ASSERT_NO_FATAL_FAILURE(OpenChat(tag, turn));
        json::value group = Call("POST", "/api/task-groups",
                                 {{"root_id", "proj"}, {"session_key", turn.key}, {"title", tag}});
        turn.task = Text(group.as_object(), "id");
        ASSERT_FALSE(turn.task.empty()) << group;
        ASSERT_NO_FATAL_FAILURE(AddRule(tag, ending, "group_id=" + turn.task));
        json::value graph =
            Call("POST", "/api/task-groups/" + turn.task + "/plan",
                 {{"root_id", "proj"},
                  {"tasks",
                   json::array{json::object{
                       {"ref", "a"}, {"input", prompt}, {"task_template_id", part_template_}}}}});
        const std::string child = Text(graph.at("tasks").at(0).at("task").as_object(), "id");
        Call("POST", "/api/task-groups/" + turn.task + "/approve-plan",
             {{"root_id", "proj"}, {"plan_version", graph.at("group").at("plan_version")}});
        ASSERT_TRUE(testutil::Eventually([&] {
          return TaskState(child).starts_with("waiting_user");
        })) << TaskState(child);
        Call("POST", "/api/tasks/" + child + "/next", {{"root_id", "proj"}});
        ASSERT_TRUE(testutil::Eventually([&] { return Received("group_id=" + turn.task); }))
            << Log();
        break;
      }
      case Entry::kScheduled: {
        turn.task = Scheduled(prompt);
        // (Its answer is read from the task's record: a stop of the service cuts it.)
        turn.run_now = std::thread([this, id = turn.task] {
          (void)Do("POST", "/api/scheduled-agent-tasks/" + id + "/run?root=proj");
        });
        break;
      }
    }
    if (ending == Ending::kSessionRefusedSaysCancelled) {
      ASSERT_TRUE(testutil::Eventually([&] {
        return agent_->Received("session/new").size() > opened;
      })) << Log();
      refuse_ = {};
      ASSERT_NO_FATAL_FAILURE(SaveRules());
    } else if (entry_ != Entry::kGroup) {
      ASSERT_TRUE(testutil::Eventually([&] { return Received("[" + tag + "]"); })) << Log();
    }
    if (turn.key.empty()) {
      ASSERT_TRUE(testutil::Eventually([&] {
        if (entry_ == Entry::kStage) {
          json::value d = Call("GET", "/api/tasks/" + turn.task + "?root=proj", {});
          turn.key = Text(d.at("task").as_object(), "main_session_key");
        } else {
          turn.key = Text(ScheduledTask(turn.task), "session_key");
        }
        return !turn.key.empty();
      }));
    }
    browser_->Watch(turn.key);
  }

  // Whether the entry's turn has ended, as its own records say.
  bool Ended(Turn& turn) {
    switch (entry_) {
      case Entry::kWebSocket:
      case Entry::kHTTP:
        return browser_->Has("session.done", turn.key, turn.request_id);
      case Entry::kStage:
        return Runs(turn.task).find("1:running") == std::string::npos;
      case Entry::kGroup:
        return Text(Group(turn.task), "status") != "coordinating";
      case Entry::kScheduled: {
        json::object t = ScheduledTask(turn.task);
        return !t.contains("running") && t.contains("last_run_at");
      }
    }
    return false;
  }

  // The turn-done notifications of the row's own turn.
  std::vector<json::object> DoneNotes(const Turn& turn) {
    if (entry_ == Entry::kScheduled) {
      std::vector<json::object> out = Notes("scheduled.done", "taskId", turn.task);
      for (json::object& n : Notes("scheduled.failed", "taskId", turn.task)) out.push_back(n);
      return out;
    }
    // A chat turn's carries its request id, a stage's none (so the key and a time).
    std::vector<json::object> out;
    for (json::object& n : Notes("session.done", "sessionKey", turn.key)) {
      const std::string event = Text(n.at("data").as_object(), "eventId");
      if (turn.request_id.empty() ? event.starts_with("session.done:") : event == turn.request_id) {
        out.push_back(std::move(n));
      }
    }
    return out;
  }

  void Row(Ending ending);

  Entry entry_ = Entry::kWebSocket;
  std::string template_;       // a stage's
  std::string part_template_;  // a group task's
};

void TurnEndingsOf::Row(Ending ending) {
  const std::string tag = Name(entry_) + "/" + Name(ending);
  SCOPED_TRACE(tag);
  const std::string prompt = "[" + tag + "] do the work";
  Turn turn;
  // A stage's task holds the project's slot until it ends: the next row needs it, also when
  // this one fails early.
  struct SlotGiver {
    TurnEndingsOf* test;
    Turn& turn;
    ~SlotGiver() {
      if (test->entry_ == Entry::kStage && !turn.task.empty()) {
        (void)test->Do("POST", "/api/tasks/" + turn.task + "/cancel",
                       R"({"root_id":"proj","reason":"row done"})");
      }
    }
  } slot_giver{this, turn};
  ASSERT_NO_FATAL_FAILURE(Begin(tag, ending, prompt, turn));

  // A message sent meanwhile waits for the turn.
  const std::string queued = "queued after (" + tag + ")";
  std::string queue_id;
  if (entry_ == Entry::kWebSocket) {
    queue_id = "q-" + tag;
    browser_->Send(queue_id, "session.message",
                   {{"root_id", "proj"},
                    {"session_key", turn.key},
                    {"content", queued},
                    {"type", "chat"},
                    {"agent", "scripted"}});
  } else {
    json::value sent = Call("POST", "/api/sessions/" + turn.key + "/messages",
                            {{"root_id", "proj"}, {"message", queued}}, 202);
    EXPECT_EQ(sent.at("queued"), true) << sent;
    queue_id = Text(sent.as_object(), "request_id");
  }
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const Frame& f : browser_->Of("session.queue.updated", turn.key)) {
      if (json::serialize(f.payload).find(queue_id) != std::string::npos) return true;
    }
    return false;
  })) << Log();

  bool holds_queue = false;  // the user's cancel and an edit hold the queue until asked
  switch (ending) {
    case Ending::kCompleted:
    case Ending::kAgentError:
    case Ending::kAgentErrorSaysCancelled:
    case Ending::kSessionRefusedSaysCancelled:
      ASSERT_TRUE(base::WriteFile(Release(tag), "go\n"));
      break;
    case Ending::kServiceStop:
      FAIL() << "the stop has a test of its own";
    case Ending::kUserCancel:
      browser_->Send("c-" + tag, "session.cancel",
                     {{"root_id", "proj"}, {"session_key", turn.key}});
      holds_queue = true;
      break;
    case Ending::kEditInterrupt: {
      json::value pending = Session(turn.key).at("exchanges").as_array().back();
      ASSERT_EQ(pending.at("seq"), 0) << pending;
      Call("POST", "/api/sessions/edit",
           {{"root_id", "proj"},
            {"session_key", turn.key},
            {"seq", 0},
            {"content", "edited (" + tag + ")"},
            {"original_content", pending.at("content")},
            {"original_timestamp", pending.at("timestamp")}},
           202);
      holds_queue = true;
      break;
    }
  }
  ASSERT_TRUE(testutil::Eventually([&] { return Ended(turn); })) << Log();
  if (turn.run_now.joinable()) turn.run_now.join();
  if (ending == Ending::kEditInterrupt) {
    EXPECT_TRUE(testutil::Eventually([&] { return Received("edited (" + tag + ")"); })) << Log();
  }
  if (holds_queue) {
    EXPECT_FALSE(Received(queued));
    ASSERT_TRUE(testutil::Eventually([&] { return !Replying(turn.key); })) << Log();
    browser_->Send("s-" + tag, "session.queue.send_now",
                   {{"root_id", "proj"}, {"session_key", turn.key}, {"queue_id", queue_id}});
  }
  // The queued message runs, and then nothing runs in the session.
  EXPECT_TRUE(testutil::Eventually([&] { return Received(queued); })) << Log();
  EXPECT_TRUE(testutil::Eventually([&] {
    return browser_->Has("session.done", turn.key, queue_id) && !Replying(turn.key);
  })) << Log();

  // What was recorded.
  const bool failed = ending == Ending::kAgentError || ending == Ending::kAgentErrorSaysCancelled ||
                      ending == Ending::kSessionRefusedSaysCancelled;
  const std::string error_text(ending == Ending::kAgentError ? kRefused
                               : ending == Ending::kSessionRefusedSaysCancelled
                                   ? kLoginCancelled
                                   : kProviderCancelled);
  switch (entry_) {
    case Entry::kWebSocket:
    case Entry::kHTTP: {
      // A chat shows the agent's error, unless its text reads as a cancel; a stopped turn
      // shows none.
      std::vector<std::string> errors = browser_->Errors(turn.key);
      if (ending == Ending::kAgentError) {
        ASSERT_EQ(errors.size(), 1u) << browser_->Dump(turn.key);
        EXPECT_NE(errors[0].find(kRefused), std::string::npos) << errors[0];
      } else {
        EXPECT_TRUE(errors.empty()) << browser_->Dump(turn.key);
      }
      break;
    }
    case Entry::kStage: {
      if (ending == Ending::kCompleted) {
        EXPECT_TRUE(testutil::Eventually([&] { return TaskState(turn.task) == "success:0"; }))
            << TaskState(turn.task);
        EXPECT_EQ(Runs(turn.task), "0:approved,1:success,2:success");
        EXPECT_EQ(Events(turn.task),
                  "stage_started,stage_succeeded,auto_advanced,stage_started,stage_succeeded,"
                  "completed");
      } else if (failed) {
        // An agent's error fails the stage, whatever its text says.
        EXPECT_EQ(Runs(turn.task), "0:approved,1:fail");
        EXPECT_EQ(Events(turn.task), "stage_started,agent_session_error");
        EXPECT_EQ(TaskState(turn.task), "waiting_user:1");
        EXPECT_NE(StageError(turn.task).find(error_text), std::string::npos);
      } else {
        // A stopped stage is interrupted, as a stop of the service leaves it: never a success,
        // and the next stage does not start.
        EXPECT_EQ(Runs(turn.task), "0:approved,1:fail");
        EXPECT_EQ(Events(turn.task), "stage_started,execution_interrupted");
        EXPECT_EQ(TaskState(turn.task), "paused:0");
      }
      break;
    }
    case Entry::kGroup: {
      // A failed group turn blocks the group with its error, whatever the text says; one that
      // ended otherwise (a stopped one too) leaves it active, its messages handled.
      json::object g = Group(turn.task);
      if (failed) {
        EXPECT_EQ(Text(g, "status"), "blocked") << g;
        EXPECT_NE(Text(g, "block_reason").find(error_text), std::string::npos) << g;
      } else {
        EXPECT_EQ(Text(g, "status"), "active") << g;
      }
      break;
    }
    case Entry::kScheduled: {
      json::object t = ScheduledTask(turn.task);
      if (ending == Ending::kCompleted) {
        EXPECT_FALSE(t.contains("last_error")) << t;
        EXPECT_EQ(Text(t, "last_success_at"), Text(t, "last_run_at")) << t;
      } else {
        EXPECT_FALSE(t.contains("last_success_at")) << t;
        EXPECT_FALSE(Text(t, "last_error").empty()) << t;
        if (failed) {
          EXPECT_NE(Text(t, "last_error").find(error_text), std::string::npos) << t;
        }
      }
      break;
    }
  }

  // The notification of the turn, counted once the queued message's own, which came after it,
  // is there too.
  ASSERT_TRUE(testutil::Eventually([&] {
    if (DoneNotes(turn).empty()) return false;
    for (const json::object& n : Notes("session.done", "sessionKey", turn.key)) {
      if (Text(n.at("data").as_object(), "eventId") == queue_id) return true;
    }
    return false;
  })) << Log();
  // (A completed stage advanced to the next one, which told of its own end.)
  const size_t turns = entry_ == Entry::kStage && ending == Ending::kCompleted ? 2 : 1;
  std::vector<json::object> notes = DoneNotes(turn);
  ASSERT_EQ(notes.size(), turns);
  if (entry_ == Entry::kScheduled) {
    EXPECT_EQ(Text(notes[0], "type"),
              ending == Ending::kCompleted ? "scheduled.done" : "scheduled.failed");
  }
}

class TurnEndingsTable : public TurnEndingsOf, public ::testing::WithParamInterface<Entry> {};

TEST_P(TurnEndingsTable, EveryEnding) {
  entry_ = GetParam();
  std::vector<Ending> endings = {Ending::kCompleted, Ending::kAgentError,
                                 Ending::kAgentErrorSaysCancelled, Ending::kUserCancel,
                                 Ending::kEditInterrupt};
  // The turn of an HTTP message and a group turn go to a session that is open already (since
  // the first message of the chat, or of the parent), so the agent is not asked to open one.
  if (entry_ != Entry::kHTTP && entry_ != Entry::kGroup) {
    endings.push_back(Ending::kSessionRefusedSaysCancelled);
  }
  std::vector<std::pair<std::string, Ending>> rows;
  for (Ending e : endings) rows.emplace_back(Name(entry_) + "/" + Name(e), e);
  // (A group turn's rule names its group, which each row makes.)
  if (entry_ != Entry::kGroup) {
    ASSERT_NO_FATAL_FAILURE(WriteRules(rows));
  }
  ASSERT_NO_FATAL_FAILURE(StartService());
  if (entry_ == Entry::kStage) template_ = StageTemplate();
  if (entry_ == Entry::kGroup) part_template_ = PartTemplate();
  for (Ending e : endings) Row(e);
  ASSERT_NO_FATAL_FAILURE(Stop());
}

// The service's stop, while a turn of every entry runs: no turn is taken for done, none is
// told of as done, and the next start finds them so. (A message queued meanwhile is kept only in
// memory, so it is not looked for after the restart.)
TEST_F(TurnEndingsOf, TheServicesStopCutsEveryEntrysTurn) {
  // (The group first: its task needs the project's slot, which the stage's task then holds.)
  const std::vector<Entry> entries = {Entry::kGroup, Entry::kWebSocket, Entry::kHTTP, Entry::kStage,
                                      Entry::kScheduled};
  std::vector<std::pair<std::string, Ending>> rows;
  for (Entry e : entries) rows.emplace_back(Name(e) + "/stop", Ending::kServiceStop);
  ASSERT_NO_FATAL_FAILURE(WriteRules(rows));
  ASSERT_NO_FATAL_FAILURE(StartService());
  template_ = StageTemplate();
  part_template_ = PartTemplate();
  std::vector<Turn> turns(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    entry_ = entries[i];
    ASSERT_NO_FATAL_FAILURE(
        Begin(rows[i].first, Ending::kServiceStop, "[" + rows[i].first + "] work", turns[i]));
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
  for (Turn& t : turns) {
    if (t.run_now.joinable()) t.run_now.join();
  }
  const std::string stage_task = turns[3].task;
  EXPECT_EQ(Runs(stage_task), "0:approved,1:fail");
  EXPECT_EQ(Events(stage_task), "stage_started,execution_interrupted");
  EXPECT_EQ(TaskState(stage_task), "paused:0");

  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_EQ(Runs(stage_task), "0:approved,1:fail");
  EXPECT_EQ(TaskState(stage_task), "paused:0");
  json::object scheduled = ScheduledTask(turns[4].task);
  EXPECT_FALSE(scheduled.contains("last_success_at")) << scheduled;
  EXPECT_FALSE(Text(scheduled, "last_error").empty()) << scheduled;
  for (const Turn& t : turns) EXPECT_FALSE(Replying(t.key)) << t.key;
  // (Read after the restart, so that a script the stopping service started has long ended.)
  for (size_t i = 0; i < entries.size(); ++i) {
    entry_ = entries[i];
    SCOPED_TRACE(Name(entries[i]));
    if (entries[i] == Entry::kScheduled) {
      // Whether its failure could still be told as the service went down is not asked here.
      EXPECT_TRUE(Notes("scheduled.done", "taskId", turns[i].task).empty());
    } else {
      const std::vector<json::object> notes = DoneNotes(turns[i]);
      EXPECT_TRUE(notes.empty()) << json::serialize(json::array(notes.begin(), notes.end()));
    }
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
}

INSTANTIATE_TEST_SUITE_P(Entries, TurnEndingsTable,
                         ::testing::Values(Entry::kWebSocket, Entry::kHTTP, Entry::kStage,
                                           Entry::kGroup, Entry::kScheduled),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace velnor::app::turn_endings_test
