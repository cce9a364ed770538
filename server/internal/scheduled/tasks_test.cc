// The scheduled-task service over a real root, session store and agent pool whose sessions play
// scripted turns: the task file, validation, runs as chat turns, overlap, the new-session rule,
// the scheduler, and edits racing a run's recording.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "server/internal/scheduled/internal/cron.h"
#include "server/internal/scheduled/internal/task_file.h"
#include "server/internal/scheduled/internal/test_clock.h"
#include "server/internal/scheduled/scheduled.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"
#include "testing/testutil/eventually.h"

namespace velnor::scheduled {
namespace {

namespace uc = usecase::testing;

// Every call a run makes, as one line each.
class RecordingBroadcaster final : public SessionActivityBroadcaster {
 public:
  void BroadcastAgentStatusChanged(const std::string& agent) override { Add("agent " + agent); }
  void BroadcastScheduledTaskDone(const std::string&, const std::string& task_id,
                                  const std::string& name, const std::string& key,
                                  const std::string& result) override {
    Add("done " + task_id + " " + name + " " + key + " [" + result + "]");
  }
  void BroadcastScheduledTaskFailed(const std::string&, const std::string& task_id,
                                    const std::string& name, const std::string& key,
                                    const std::string& err) override {
    Add("failed " + task_id + " " + name + " [" + key + "] " + err);
  }
  void BroadcastSessionDone(const std::string&, const std::string& key,
                            const std::string& request_id) override {
    Add("session.done " + key + " " + request_id);
  }
  void BroadcastSessionError(const std::string&, const std::string& key,
                             const std::string& message) override {
    Add("session.error " + key + " " + message);
  }
  void BroadcastSessionMetaUpdated(const std::string&, const session::SessionPtr& s) override {
    Add("meta " + (s ? s->key + " " + s->name : std::string("-")));
  }
  base::Status BroadcastSessionUpdate(const std::string&, const std::string& key,
                                      const agent::types::Event& ev) override {
    Add("update " + key + " " + ev.type);
    return {};
  }
  void BroadcastSessionUserMessage(const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, const std::string&, bool,
                                   const std::string&) override {
    Add("user_message");
  }
  void BroadcastSessionUserMessageAt(const std::string&, const std::string& key,
                                     const std::string& type, const std::string& name,
                                     const std::string& agent, const std::string&,
                                     const std::string&, const std::string&, const std::string&,
                                     bool plan_mode, const std::string& content, base::Time,
                                     std::optional<int64_t> seq) override {
    Add("user_message_at " + key + " " + type + " " + name + " " + agent + " " +
        (plan_mode ? "plan" : "noplan") + " " + content +
        " seq=" + (seq ? std::to_string(*seq) : "none"));
  }
  void SetSessionPendingReply(const std::string&, const std::string& key,
                              const std::string& name) override {
    Add("pending " + key + " " + name);
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The calls without the per-event updates.
  std::vector<std::string> Outline() {
    std::vector<std::string> out;
    for (const std::string& c : Calls()) {
      if (!c.starts_with("update ")) out.push_back(c);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The application context's turn runner as far as a run sees it: the chat use cases' turn,
// reported through the broadcaster as the live stream reports it (a cancel is no failure).
class BroadcastingTurnRunner final : public SessionTurnRunner {
 public:
  BroadcastingTurnRunner(usecase::Registry* registry, SessionActivityBroadcaster* b)
      : chat_(registry), b_(b) {}

  SessionTurnResult RunSessionTurn(const base::Context& ctx, const SessionTurn& turn) override {
    auto t = std::make_shared<const SessionTurn>(turn);
    SessionActivityBroadcaster* b = b_;
    usecase::SendMessageInput in{.root_id = turn.root_id,
                                 .key = turn.session_key,
                                 .agent = turn.agent,
                                 .model = turn.model,
                                 .mode = turn.mode,
                                 .effort = turn.effort,
                                 .fast_service = turn.fast_service,
                                 .content = turn.prompt,
                                 .user_timestamp = turn.at,
                                 .client_ctx = {.current_root = turn.root_id}};
    in.on_start = [b, t](const usecase::MessageStart& ms) {
      b->BroadcastSessionUserMessageAt(t->root_id, t->session_key, "chat", t->session_name,
                                       t->agent, ms.model, ms.mode, ms.effort, ms.fast_service,
                                       false, t->prompt, t->at, ms.base_exchange_seq);
    };
    in.on_update = [b, t](const agent::types::Event& ev) {
      (void)b->BroadcastSessionUpdate(t->root_id, t->session_key, ev);
    };
    in.on_agent_defaults_changed = [b](const std::string& agent) {
      b->BroadcastAgentStatusChanged(agent);
    };
    in.on_sub_session_created = [b, t](const session::SessionPtr& child) {
      b->BroadcastSessionMetaUpdated(t->root_id, child);
      if (child) b->SetSessionPendingReply(t->root_id, child->key, child->name);
    };
    in.on_sub_session_update = [b, t](const std::string& child, const agent::types::Event& ev) {
      (void)b->BroadcastSessionUpdate(t->root_id, child, ev);
      if (ev.type == agent::types::kEventMessageDone)
        b->BroadcastSessionDone(t->root_id, child, "");
    };
    SessionTurnResult r{.status = chat_.SendMessage(ctx, std::move(in))};
    if (ctx.Done() || (!r.status && usecase::IsCanceledTurn(r.status.error()))) {
      r = {.cancelled = true};
    }
    if (!r.status)
      b->BroadcastSessionError(turn.root_id, turn.session_key, r.status.error().Message());
    b->BroadcastSessionDone(turn.root_id, turn.session_key, turn.request_id);
    return r;
  }

 private:
  usecase::Service chat_;
  SessionActivityBroadcaster* const b_;
};

// A one-shot signal between threads.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ScheduledTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ws_.ok()); }

  std::unique_ptr<TaskService> NewTestService(ServiceOptions opts = {}) {
    if (!opts.now) opts.now = [this] { return clock_.Now(); };
    opts.use_local_zone = false;  // UTC, whatever the machine says
    return NewService(ws_.registry.get(), &broadcaster_, &turns_, std::move(opts));
  }

  SaveInput Input(std::string name = "nightly") {
    return SaveInput{.root_id = "proj",
                     .name = std::move(name),
                     .enabled = false,
                     .task_cron = "0 3 * * *",
                     .agent = "claude",
                     .prompt = "summarise the day"};
  }

  // A started service whose clock stands a second before minute; *records counts the
  // recordings of runs.
  std::unique_ptr<TaskService> StartedBeforeMinute(base::Time minute, const base::Context& ctx,
                                                   std::atomic<int>* records) {
    clock_.Set(minute.Add(-std::chrono::seconds(1)));
    ServiceOptions opts;
    opts.between_read_and_write = [records](std::string_view step) {
      if (step == "record") ++*records;
    };
    auto svc = NewTestService(std::move(opts));
    svc->Start(ctx);
    return svc;
  }

  std::string FilePath() const {
    return base::paths::Join({ws_.root_dir, ".velnor", "scheduled-agent-tasks.json"});
  }
  std::string FileText() const {
    auto text = base::ReadFile(FilePath());
    return text ? *text : "<" + text.error().Message() + ">";
  }
  // The file's tasks written as one list, as the whole file would be.
  std::string WholeListText() {
    auto v = base::json::Parse(FileText());
    EXPECT_TRUE(v.has_value() && v->is_array());
    boost::json::array arr;
    if (v && v->is_array()) {
      for (const auto& item : v->as_array()) {
        Task t;
        EXPECT_TRUE(FromJson(item, &t).has_value());
        arr.push_back(ToJson(t));
      }
    }
    return base::json::WriteIndent(arr) + "\n";
  }
  Task Stored(const std::string& id) {
    auto v = base::json::Parse(FileText());
    EXPECT_TRUE(v.has_value());
    for (const auto& item : v->as_array()) {
      Task t;
      EXPECT_TRUE(FromJson(item, &t).has_value());
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "task " << id << " not stored";
    return {};
  }

  uc::Workspace ws_{uc::TestAgents()};
  RecordingBroadcaster broadcaster_;
  BroadcastingTurnRunner turns_{ws_.registry.get(), &broadcaster_};
  TestClock clock_{base::Time::FromUnix(1797530645)};  // 2026-12-17 18:04:05 UTC
};

TEST_F(ScheduledTest, TaskFileFromFirstCreateToDelete) {
  auto svc = NewTestService();
  auto empty = svc->List(base::Background(), "proj");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  SaveInput in = Input("  nightly  ");
  in.model = " m1 ";
  in.new_session_cron = "0 0 * * 1";
  auto made = svc->Create(base::Background(), in);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->id.size(), 32u);
  EXPECT_EQ(made->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(made->name, "nightly");
  EXPECT_EQ(made->model, "m1");
  ASSERT_TRUE(made->next_run_at.has_value());
  EXPECT_EQ(made->next_run_at->Format(), "2026-12-18T03:00:00Z");
  ASSERT_TRUE(made->next_new_session_at.has_value());
  EXPECT_EQ(made->next_new_session_at->Format(), "2026-12-21T00:00:00Z");

  // Stored: indented, one final newline, the stored keys only.
  const std::string text = FileText();
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"" + made->id + "\",\n")) << text;
  EXPECT_TRUE(text.ends_with("}\n]\n")) << text;
  for (const char* computed : {"next_run_at", "next_new_session_at", "running"}) {
    EXPECT_EQ(text.find(computed), std::string::npos) << computed;
  }
  EXPECT_NE(text.find("\"created_at\": \"2026-12-17T18:04:05Z\""), std::string::npos) << text;

  // A second, older-looking task still lists after it: the order is by creation time.
  clock_.Set(base::Time::FromUnix(1797530700));
  auto second = svc->Create(base::Background(), Input("second"));
  ASSERT_TRUE(second.has_value());
  auto listed = svc->List(base::Background(), "proj");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, made->id);
  EXPECT_EQ((*listed)[1].id, second->id);

  // Deleting an unknown id leaves the file as it was.
  const std::string before = FileText();
  auto gone = svc->Delete(base::Background(), "proj", "nope");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "task not found");
  EXPECT_EQ(FileText(), before);
  ASSERT_TRUE(svc->Delete(base::Background(), "proj", " " + made->id + " ").has_value());
  listed = svc->List(base::Background(), "proj");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, second->id);
}

// Every change writes the file a task at a time from what it kept of the last write; the
// result must read as the whole list written at once, whatever the tasks hold.
TEST_F(ScheduledTest, EachChangeWritesTheFileAsTheWholeListWouldBe) {
  auto svc = NewTestService();
  auto whole = [&] { return WholeListText(); };
  std::vector<std::string> ids;
  for (const char* prompt : {"plain", "two\nlines and \"quotes\" <b>&amp;</b>",
                             "zone \u00e9t\u00e9 \xf0\x9f\x8c\x99 tab\there"}) {
    SaveInput in = Input(std::string("task ") + prompt);
    in.prompt = prompt;
    in.mode = "plan";
    auto made = svc->Create(base::Background(), in);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    ids.push_back(made->id);
    clock_.Set(clock_.Now().Add(std::chrono::seconds(1)));
    ASSERT_EQ(FileText(), whole());
  }
  SaveInput edit = Input("edited");
  edit.id = ids[1];
  ASSERT_TRUE(svc->Update(base::Background(), edit).has_value());
  EXPECT_EQ(FileText(), whole());
  ws_.book->Push([](uc::ScriptedTurn& t) -> base::Status {
    t.Done();
    return {};
  });
  ASSERT_TRUE(svc->RunNow(base::Background(), "proj", ids[0]).has_value());
  EXPECT_EQ(FileText(), whole());
  EXPECT_TRUE(Stored(ids[0]).last_success_at.has_value());
  ASSERT_TRUE(svc->Delete(base::Background(), "proj", ids[2]).has_value());
  EXPECT_EQ(FileText(), whole());
  ASSERT_TRUE(svc->Delete(base::Background(), "proj", ids[0]).has_value());
  ASSERT_TRUE(svc->Delete(base::Background(), "proj", ids[1]).has_value());
  EXPECT_EQ(FileText(), "[]\n");
}

// The service keeps what it last wrote between changes; a file that someone else replaced or
// edited in place is read again before the next operation.
TEST_F(ScheduledTest, AFileChangedOutsideTheServiceIsReadAgain) {
  auto svc = NewTestService();
  auto made = svc->Create(base::Background(), Input("mine"));
  ASSERT_TRUE(made.has_value());
  auto names = [&] {
    std::vector<std::string> out;
    auto listed = svc->List(base::Background(), "proj");
    EXPECT_TRUE(listed.has_value());
    if (listed) {
      for (const Task& t : *listed) out.push_back(t.name);
    }
    return out;
  };
  auto outside = [](const std::string& id, const std::string& name) {
    return R"([{"id":")" + id + R"(","root_id":"proj","name":")" + name +
           R"(","enabled":false,"task_cron":"0 3 * * *","agent":"claude","prompt":"p"}])";
  };
  ASSERT_TRUE(base::WriteFileAtomic(FilePath(), outside("a", "replaced")).has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"replaced"});
  // The same file written in place, longer.
  ASSERT_TRUE(base::WriteFile(FilePath(), outside("a", "edited in place")).has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"edited in place"});
  auto added = svc->Create(base::Background(), Input("added"));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"edited in place", "added"}));
  EXPECT_EQ(Stored("a").name, "edited in place");
  EXPECT_FALSE(svc->Update(base::Background(),
                           [&] {
                             SaveInput in = Input();
                             in.id = made->id;
                             return in;
                           }())
                   .has_value());  // gone with the replacement
}

// A create, an edit or a delete changes the scheduler entry of its own task: a task moved to
// the coming minute runs then, one moved away or deleted does not.
TEST_F(ScheduledTest, EditsMoveTheirOwnTasksEntries) {
  const base::Time minute = base::Time::FromUnix(1797530700);  // 18:05 UTC
  std::atomic<int> records{0};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto svc = StartedBeforeMinute(minute, ctx, &records);
  auto create = [&](const std::string& name, const std::string& cron) {
    SaveInput in = Input(name);
    in.enabled = true;
    in.task_cron = cron;
    auto made = svc->Create(base::Background(), in);
    EXPECT_TRUE(made.has_value());
    return made ? made->id : "";
  };
  auto move = [&](const std::string& id, const std::string& name, const std::string& cron) {
    SaveInput in = Input(name);
    in.id = id;
    in.enabled = true;
    in.task_cron = cron;
    EXPECT_TRUE(svc->Update(base::Background(), in).has_value());
  };
  const std::string later = create("later", "5 18 * * *");
  const std::string earlier = create("earlier", "0 3 * * *");
  const std::string deleted = create("deleted", "5 18 * * *");
  move(later, "later", "0 3 * * *");
  move(earlier, "earlier", "5 18 * * *");
  ASSERT_TRUE(svc->Delete(base::Background(), "proj", deleted).has_value());

  // The minute comes: one run, which makes its session and records its success.
  clock_.Set(minute);
  ASSERT_TRUE(testutil::Eventually([&] { return records.load() >= 2; }));
  cancel();
  svc.reset();  // waits for every activation
  EXPECT_EQ(records.load(), 2);
  EXPECT_TRUE(Stored(earlier).last_success_at.has_value());
  EXPECT_FALSE(Stored(later).last_run_at.has_value());
}

// A change that finds the file changed by someone else registers the whole file again, as a
// reload would: a task written there by hand gets its entry.
TEST_F(ScheduledTest, AChangeAfterAnOutsideEditRegistersTheWholeFile) {
  const base::Time minute = base::Time::FromUnix(1797530700);  // 18:05 UTC
  std::atomic<int> records{0};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto svc = StartedBeforeMinute(minute, ctx, &records);
  ASSERT_TRUE(svc->Create(base::Background(), Input("mine")).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(FilePath(), R"([{"id":"o","root_id":"proj","name":"by hand",
    "enabled":true,"task_cron":"5 18 * * *","agent":"claude","prompt":"p"}])")
                  .has_value());
  ASSERT_TRUE(svc->Create(base::Background(), Input("another")).has_value());

  clock_.Set(minute);
  ASSERT_TRUE(testutil::Eventually([&] { return records.load() >= 2; }));
  cancel();
  svc.reset();  // waits for every activation
  EXPECT_TRUE(Stored("o").last_success_at.has_value());
}

// A root's task file of 400 tasks of about a kilobyte each, written as the service writes it.
std::string LargeFileText() {
  boost::json::array arr;
  for (int i = 0; i < 400; ++i) {
    Task t;
    t.id = "t" + std::to_string(i);
    t.root_id = "proj";
    t.name = "task " + std::to_string(i);
    t.task_cron = "0 3 * * *";
    t.agent = "claude";
    t.prompt = std::string(900, 'p');
    t.created_at = base::Time::FromUnix(1797500000 + i);
    t.updated_at = t.created_at;
    arr.push_back(ToJson(t));
  }
  return base::json::WriteIndent(arr) + "\n";
}

// However large the file, each change replaces it atomically with the whole list: the file
// alone is the root's schedules after every change, for a reader outside the service too.
TEST_F(ScheduledTest, ALargeFileIsTheSchedulesAfterEveryChange) {
  ASSERT_TRUE(base::MkdirAll(base::paths::Dir(FilePath())).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(FilePath(), LargeFileText()).has_value());
  ASSERT_GT(FileText().size(), size_t{256} << 10);
  const std::string journal =
      base::paths::Join({ws_.root_dir, ".velnor", "scheduled-agent-tasks.journal"});
  auto svc = NewTestService();
  // The file as the service lists it, and as the whole list would be written.
  auto check = [&](const std::string& after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(FileText(), WholeListText());
    auto listed = svc->List(base::Background(), "proj");
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    auto v = base::json::Parse(FileText());
    ASSERT_TRUE(v.has_value() && v->is_array());
    auto row = [](const Task& t) {
      return t.id + " " + t.name + " " + (t.last_success_at ? t.last_success_at->Format() : "-");
    };
    std::vector<std::string> stored, served;
    for (const auto& item : v->as_array()) {
      Task t;
      ASSERT_TRUE(FromJson(item, &t).has_value());
      stored.push_back(row(t));
    }
    for (const Task& t : *listed) served.push_back(row(t));
    auto differ = std::mismatch(stored.begin(), stored.end(), served.begin(), served.end());
    EXPECT_TRUE(stored == served) << "stored " << stored.size() << " served " << served.size()
                                  << ", first difference at " << (differ.first - stored.begin());
    EXPECT_FALSE(base::Exists(journal).value_or(true));
  };

  auto made = svc->Create(base::Background(), Input("new"));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  check("create");
  EXPECT_EQ(Stored(made->id).name, "new");
  SaveInput edit = Input("edited");
  edit.id = "t5";
  for (int i = 0; i < 3; ++i) {
    edit.name = "edited " + std::to_string(i);
    ASSERT_TRUE(svc->Update(base::Background(), edit).has_value());
    check(edit.name);
    EXPECT_EQ(Stored("t5").name, edit.name);
  }
  ws_.book->Push([](uc::ScriptedTurn& t) -> base::Status {
    t.Done();
    return {};
  });
  ASSERT_TRUE(svc->RunNow(base::Background(), "proj", "t9").has_value());
  check("run");
  EXPECT_TRUE(Stored("t9").last_success_at.has_value());
  ASSERT_TRUE(svc->Delete(base::Background(), "proj", "t7").has_value());
  check("delete");
  auto listed = svc->List(base::Background(), "proj");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 400u);
  EXPECT_EQ((*listed)[7].id, "t8");
  EXPECT_EQ(listed->back().id, made->id);
}

// A journal that an earlier build left beside the file (its last line cut by a crash) is
// replayed over the file once, at start: the file then holds its changes and the journal is
// gone; later changes are written to the file alone.
TEST_F(ScheduledTest, AJournalLeftBesideTheFileIsFoldedIntoItAtStart) {
  ASSERT_TRUE(base::MkdirAll(base::paths::Dir(FilePath())).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(FilePath(), LargeFileText()).has_value());
  Task added;
  added.id = "added";
  added.root_id = "proj";
  added.name = "from the journal";
  added.task_cron = "0 4 * * *";
  added.agent = "claude";
  added.prompt = "p";
  added.created_at = base::Time::FromUnix(1797600000);
  added.updated_at = added.created_at;
  Task edited = added;
  edited.id = "t5";
  edited.name = "edited in the journal";
  edited.created_at = base::Time::FromUnix(1797500005);
  const std::string journal =
      base::paths::Join({ws_.root_dir, ".velnor", "scheduled-agent-tasks.journal"});
  ASSERT_TRUE(base::WriteFile(
                  journal, base::json::Write(boost::json::object{{"put", ToJson(added)}}) + "\n" +
                               base::json::Write(boost::json::object{{"put", ToJson(edited)}}) +
                               "\n" +
                               R"({"delete":"t7"})"
                               "\n"
                               R"({"put":{"id":"t9","name":"torn)")
                  .has_value());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto svc = NewTestService();
  svc->Start(ctx);
  EXPECT_FALSE(base::Exists(journal).value_or(true));
  EXPECT_EQ(FileText(), WholeListText());
  EXPECT_EQ(Stored("t5").name, "edited in the journal");
  EXPECT_EQ(Stored("t9").name, "task 9");  // the cut line left out
  EXPECT_EQ(Stored("added").name, "from the journal");
  auto v = base::json::Parse(FileText());
  ASSERT_TRUE(v.has_value() && v->is_array());
  EXPECT_EQ(v->as_array().size(), 400u);  // one added, one deleted
  for (const auto& item : v->as_array()) EXPECT_NE(item.at("id").as_string(), "t7");

  SaveInput edit = Input("after the fold");
  edit.id = "t5";
  ASSERT_TRUE(svc->Update(base::Background(), edit).has_value());
  EXPECT_EQ(Stored("t5").name, "after the fold");
  EXPECT_FALSE(base::Exists(journal).value_or(true));
  cancel();
  svc.reset();
  // A later start reads the file alone: nothing is replayed over it again.
  auto restarted = NewTestService();
  auto listed = restarted->List(base::Background(), "proj");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[5].name, "after the fold");
}

TEST_F(ScheduledTest, UpdateReplacesFieldsAndKeepsTheFixedSession) {
  auto svc = NewTestService();
  const std::string fixed = ws_.NewSession("claude");
  SaveInput in = Input();
  in.fixed_session_key = fixed;
  in.model = "m1";
  auto made = svc->Create(base::Background(), in);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->session_key, fixed);
  EXPECT_FALSE(made->next_new_session_at.has_value());

  // The model left out clears it; a blank fixed key keeps the fixed session, and the
  // new-session expression given beside it is dropped.
  SaveInput change = Input("renamed");
  change.id = made->id;
  change.new_session_cron = "0 0 * * *";
  clock_.Set(base::Time::FromUnix(1797530999));
  auto updated = svc->Update(base::Background(), change);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(updated->name, "renamed");
  EXPECT_EQ(updated->model, "");
  EXPECT_EQ(updated->fixed_session_key, fixed);
  EXPECT_EQ(updated->session_key, fixed);
  EXPECT_EQ(updated->new_session_cron, "");
  EXPECT_EQ(updated->created_at, made->created_at);
  EXPECT_EQ(updated->updated_at, base::Time::FromUnix(1797530999));
  EXPECT_EQ(Stored(made->id).name, "renamed");

  change.id = "missing";
  auto missing = svc->Update(base::Background(), change);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "task not found");
  change.id = "  ";
  auto blank = svc->Update(base::Background(), change);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "task id required");
}

TEST_F(ScheduledTest, ValidationRefusesInOrder) {
  auto svc = NewTestService();
  const std::string command_session = [&] {
    auto s = ws_.store->Create(base::Background(), session::CreateInput{.type = "command"});
    EXPECT_TRUE(s.has_value());
    return (*s)->key;
  }();
  struct Case {
    std::function<void(SaveInput&)> edit;
    std::string want;  // a prefix when it ends in ": "
  } cases[] = {
      {[](SaveInput& in) {
         in.fixed_session_key = "x";
         in.new_session_cron = "0 0 * * *";
         in.name = "";
       },
       "fixed session tasks cannot create new sessions"},
      {[](SaveInput& in) { in.fixed_session_key = "no-such-session"; },
       "fixed session unavailable: "},
      {[&](SaveInput& in) { in.fixed_session_key = command_session; },
       "fixed session must be a chat session"},
      {[](SaveInput& in) { in.root_id = " "; }, "root id required"},
      {[](SaveInput& in) { in.name = " \t"; }, "task name required"},
      {[](SaveInput& in) { in.task_cron = ""; }, "task crontab required"},
      {[](SaveInput& in) { in.task_cron = "0 0 * * * *"; },
       "invalid task crontab: expected exactly 5 fields, found 6: [0 0 * * * *]"},
      {[](SaveInput& in) { in.task_cron = "0 0 * * 7"; },
       "invalid task crontab: end of range (7) above maximum (6): 7"},
      {[](SaveInput& in) { in.task_cron = "@daily"; },
       "invalid task crontab: parser does not accept descriptors: @daily"},
      {[](SaveInput& in) { in.new_session_cron = "61 * * * *"; },
       "invalid new session crontab: end of range (61) above maximum (59): 61"},
      {[](SaveInput& in) { in.agent = ""; }, "agent required"},
      {[](SaveInput& in) { in.prompt = "  "; }, "prompt required"},
  };
  for (const Case& c : cases) {
    SaveInput in = Input();
    c.edit(in);
    auto made = svc->Create(base::Background(), in);
    ASSERT_FALSE(made.has_value()) << c.want;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(made.error().Message().starts_with(c.want)) << made.error().Message();
    } else {
      EXPECT_EQ(made.error().Message(), c.want);
    }
  }
  EXPECT_FALSE(base::Exists(FilePath()).value_or(true));
}

TEST_F(ScheduledTest, UnreadableFileFailsEveryOperation) {
  auto svc = NewTestService();
  ASSERT_TRUE(base::MkdirAll(base::paths::Dir(FilePath())).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(FilePath(), "[{\"id\": 5}]").has_value());
  EXPECT_FALSE(svc->List(base::Background(), "proj").has_value());
  EXPECT_FALSE(svc->Create(base::Background(), Input()).has_value());
  EXPECT_FALSE(svc->ReloadRoot("proj").has_value());
  EXPECT_EQ(FileText(), "[{\"id\": 5}]");
  ASSERT_TRUE(base::WriteFileAtomic(FilePath(), " \n").has_value());
  auto listed = svc->List(base::Background(), "proj");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  auto unknown = svc->List(base::Background(), "other");
  EXPECT_FALSE(unknown.has_value());
}

TEST_F(ScheduledTest, RunNowIsAChatTurnInANewThenTheCurrentSession) {
  auto svc = NewTestService();
  auto made = svc->Create(base::Background(), Input());  // disabled: runs only by hand
  ASSERT_TRUE(made.has_value());
  ws_.book->Push([](uc::ScriptedTurn& t) -> base::Status {
    t.Chunk("all quiet");
    t.Done();
    return {};
  });
  clock_.Set(base::Time::FromUnix(1797531000));
  auto ran = svc->RunNow(base::Background(), "proj", made->id);
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  EXPECT_FALSE(ran->running);
  EXPECT_EQ(ran->last_error, "");
  ASSERT_TRUE(ran->last_run_at.has_value());
  EXPECT_EQ(ran->last_success_at, ran->last_run_at);
  ASSERT_FALSE(ran->session_key.empty());
  EXPECT_TRUE(ran->next_run_at.has_value());  // disabled tasks are decorated too
  const std::string key = ran->session_key;
  session::SessionPtr s = ws_.Stored(key);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "nightly");
  EXPECT_EQ(s->type, "chat");
  ASSERT_EQ(s->exchanges.size(), 2u);
  EXPECT_EQ(s->exchanges[0].content, "summarise the day");
  EXPECT_EQ(s->exchanges[1].content, "all quiet");
  EXPECT_EQ(Stored(made->id).last_session_reset_at, base::Time::FromUnix(1797531000));

  const std::string rid = "scheduled:" + made->id;
  std::vector<std::string> want = {
      "meta " + key + " nightly",
      "user_message_at " + key + " chat nightly claude noplan summarise the day seq=0",
      "session.done " + key + " " + rid,
      "done " + made->id + " nightly " + key + " []",
  };
  EXPECT_EQ(broadcaster_.Outline(), want);
  bool streamed = false;
  for (const std::string& c : broadcaster_.Calls()) {
    streamed = streamed || c == "update " + key + " message_chunk";
  }
  EXPECT_TRUE(streamed);

  // The next run writes into the same session.
  broadcaster_.Clear();
  auto again = svc->RunNow(base::Background(), "proj", made->id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->session_key, key);
  EXPECT_EQ(ws_.Stored(key)->exchanges.size(), 4u);
  EXPECT_EQ(broadcaster_.Outline().at(0),
            "user_message_at " + key + " chat nightly claude noplan summarise the day seq=2");

  // Its session deleted, the task makes a new one without any failure.
  ASSERT_TRUE(ws_.store->Delete(base::Background(), key).has_value());
  auto fresh = svc->RunNow(base::Background(), "proj", made->id);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(fresh->session_key, key);
  EXPECT_EQ(fresh->last_error, "");
}

TEST_F(ScheduledTest, FailuresAreRecordedAndReported) {
  auto svc = NewTestService();
  // A fixed session that was deleted fails every run, reported with the fixed key.
  const std::string fixed = ws_.NewSession("claude");
  SaveInput in = Input();
  in.fixed_session_key = fixed;
  auto pinned = svc->Create(base::Background(), in);
  ASSERT_TRUE(pinned.has_value());
  ASSERT_TRUE(ws_.store->Delete(base::Background(), fixed).has_value());
  auto ran = svc->RunNow(base::Background(), "proj", pinned->id);
  ASSERT_TRUE(ran.has_value());
  EXPECT_FALSE(ran->last_error.empty());
  EXPECT_TRUE(ran->last_run_at.has_value());
  EXPECT_FALSE(ran->last_success_at.has_value());
  ASSERT_EQ(broadcaster_.Outline().size(), 1u);
  EXPECT_TRUE(
      broadcaster_.Outline()[0].starts_with("failed " + pinned->id + " nightly [" + fixed + "] "))
      << broadcaster_.Outline()[0];

  // A failing turn: session error, done with the run's request id, failure; the session stays.
  broadcaster_.Clear();
  auto plain = svc->Create(base::Background(), Input("plain"));
  ASSERT_TRUE(plain.has_value());
  ws_.book->Push([](uc::ScriptedTurn&) -> base::Status {
    return base::Unexpected(base::NewError("agent exploded"));
  });
  auto failed = svc->RunNow(base::Background(), "proj", plain->id);
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->last_error.find("agent exploded"), std::string::npos) << failed->last_error;
  ASSERT_FALSE(failed->session_key.empty());  // recorded when the session was made
  const std::string key = failed->session_key;
  std::vector<std::string> outline = broadcaster_.Outline();
  ASSERT_EQ(outline.size(), 5u);
  EXPECT_TRUE(outline[2].starts_with("session.error " + key + " ")) << outline[2];
  EXPECT_EQ(outline[3], "session.done " + key + " scheduled:" + plain->id);
  EXPECT_TRUE(outline[4].starts_with("failed " + plain->id + " plain [" + key + "] "));

  // Without a broadcaster the failure is recorded only.
  auto bare = NewService(ws_.registry.get(), nullptr, &turns_, {});
  auto alone = bare->RunNow(base::Background(), "proj", plain->id);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->last_error, "session activity broadcaster not configured");
}

// A run whose caller goes away during the turn (a run-now whose client left, the service
// stopping) did not do what the task asks: it is recorded and reported as a failed run with
// "context canceled", and nothing says it succeeded.
TEST_F(ScheduledTest, ARunCutOffByItsCallerIsAFailedRun) {
  auto svc = NewTestService();
  auto made = svc->Create(base::Background(), Input());
  ASSERT_TRUE(made.has_value());
  auto started = std::make_shared<Gate>();
  ws_.book->Push([started](uc::ScriptedTurn& t) -> base::Status {
    t.Chunk("half a summary");
    started->Open();
    return base::Unexpected(t.WaitCancel());
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread client([&, cancel = cancel] {
    if (started->Wait()) cancel();
  });
  auto ran = svc->RunNow(ctx, "proj", made->id);
  client.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().Message();
  EXPECT_EQ(ran->last_error, "context canceled");
  ASSERT_TRUE(ran->last_run_at.has_value());
  EXPECT_FALSE(ran->last_success_at.has_value());
  const std::string key = ran->session_key;
  ASSERT_FALSE(key.empty());
  const std::vector<std::string> outline = broadcaster_.Outline();
  ASSERT_FALSE(outline.empty());
  EXPECT_EQ(outline.back(), "failed " + made->id + " nightly [" + key + "] context canceled");
  for (const std::string& call : outline) {
    EXPECT_FALSE(call.starts_with("done ")) << call;
    EXPECT_FALSE(call.starts_with("session.error ")) << call;  // a cancel streams no error
  }
  EXPECT_NE(
      std::find(outline.begin(), outline.end(), "session.done " + key + " scheduled:" + made->id),
      outline.end());
}

TEST_F(ScheduledTest, OverlappingRunIsRefusedAndTheFirstStillSucceeds) {
  auto svc = NewTestService();
  auto made = svc->Create(base::Background(), Input());
  ASSERT_TRUE(made.has_value());
  Gate started, release;
  ws_.book->Push([&](uc::ScriptedTurn& t) -> base::Status {
    started.Open();
    EXPECT_TRUE(release.Wait());
    t.Chunk("late");
    t.Done();
    return {};
  });
  auto first = std::async(std::launch::async,
                          [&] { return svc->RunNow(base::Background(), "proj", made->id); });
  ASSERT_TRUE(started.Wait());
  auto second = svc->RunNow(base::Background(), "proj", made->id);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->last_error, "previous run still active");
  EXPECT_TRUE(second->running);
  EXPECT_TRUE(second->last_run_at.has_value());
  release.Open();
  auto done = first.get();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->last_error, "");
  EXPECT_FALSE(done->running);
}

TEST_F(ScheduledTest, NewSessionRuleFollowsItsExpression) {
  auto svc = NewTestService();
  SaveInput in = Input();
  in.new_session_cron = "0 0 * * *";
  auto made = svc->Create(base::Background(), in);
  ASSERT_TRUE(made.has_value());
  auto first = svc->RunNow(base::Background(), "proj", made->id);  // no reset yet: new session
  ASSERT_TRUE(first.has_value());
  const std::string key = first->session_key;
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(first->next_new_session_at, base::Time::FromUnix(1797552000));  // 12-18 00:00

  // Before midnight the session stays; at midnight exactly a new one starts.
  clock_.Set(base::Time::FromUnix(1797551999));
  auto same = svc->RunNow(base::Background(), "proj", made->id);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->session_key, key);
  clock_.Set(base::Time::FromUnix(1797552000));
  auto next = svc->RunNow(base::Background(), "proj", made->id);
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->session_key, key);
  EXPECT_EQ(next->last_session_reset_at, base::Time::FromUnix(1797552000));

  // An expression that never matches starts a new session on every run after the first.
  in.id = made->id;
  in.new_session_cron = "0 0 30 2 *";
  ASSERT_TRUE(svc->Update(base::Background(), in).has_value());
  auto never = svc->RunNow(base::Background(), "proj", made->id);
  ASSERT_TRUE(never.has_value());
  EXPECT_NE(never->session_key, next->session_key);
  ASSERT_TRUE(never->next_new_session_at.has_value());
  EXPECT_TRUE(never->next_new_session_at->IsZero());
}

TEST_F(ScheduledTest, DecorationWritesTheLocalOffsetAndTheZeroTime) {
  auto berlin = cron::LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  ServiceOptions opts;
  opts.now = [this] { return clock_.Now(); };
  opts.use_local_zone = false;
  opts.local_zone = *berlin;
  auto svc = NewService(ws_.registry.get(), &broadcaster_, &turns_, std::move(opts));
  SaveInput in = Input();
  in.task_cron = "0 3 * * *";
  auto made = svc->Create(base::Background(), in);
  ASSERT_TRUE(made.has_value());
  auto j = ToJson(*made).as_object();
  EXPECT_EQ(j["next_run_at"], "2026-12-18T03:00:00+01:00");
  in.id = made->id;
  in.task_cron = "0 0 30 2 *";  // accepted, never runs
  auto never = svc->Update(base::Background(), in);
  ASSERT_TRUE(never.has_value()) << never.error().Message();
  j = ToJson(*never).as_object();
  EXPECT_EQ(j["next_run_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("running"));
}

// A run recording its outcome while the user saves an edit of the same root's file: both
// changes must be in the file afterwards.
TEST_F(ScheduledTest, RecordingARunAndAnEditAtOnceKeepsBoth) {
  Gate edit_done;
  std::atomic<bool> paused{false};
  ServiceOptions opts;
  opts.between_read_and_write = [&](std::string_view step) {
    // The first recording waits, its list already read, until the edit is through (or, with
    // the file locked, until it is clear that the edit waits for the recording).
    if (step == "record" && !paused.exchange(true)) (void)edit_done.Wait(std::chrono::seconds(3));
  };
  auto svc = NewTestService(std::move(opts));
  auto made = svc->Create(base::Background(), Input());
  ASSERT_TRUE(made.has_value());
  ws_.book->Push([](uc::ScriptedTurn& t) -> base::Status {
    t.Done();
    return {};
  });
  auto run = std::async(std::launch::async,
                        [&] { return svc->RunNow(base::Background(), "proj", made->id); });
  ASSERT_TRUE(testutil::Eventually([&] { return paused.load(); }));
  SaveInput edit = Input("edited while running");
  edit.id = made->id;
  auto edited = svc->Update(base::Background(), edit);
  edit_done.Open();
  ASSERT_TRUE(edited.has_value()) << edited.error().Message();
  ASSERT_TRUE(run.get().has_value());
  Task stored = Stored(made->id);
  EXPECT_EQ(stored.name, "edited while running");
  EXPECT_FALSE(stored.session_key.empty());
  EXPECT_TRUE(stored.last_run_at.has_value());
}

// Two reloads of one root at once (two quick edits): the task must keep one entry, else two
// activations of it collide at its next time.
TEST_F(ScheduledTest, ReloadsAtOnceLeaveOneEntryPerTask) {
  const base::Time minute = base::Time::FromUnix(1797530700);
  clock_.Set(minute.Add(-std::chrono::seconds(1)));
  std::atomic<bool> armed{false}, first_paused{false};
  std::atomic<int> records{0};
  Gate second_done;
  ServiceOptions opts;
  opts.between_read_and_write = [&](std::string_view step) {
    if (step == "record") ++records;
    // The first armed reload waits, its entries removed, for the second to be through (or,
    // with reloads one at a time, until it is clear that the second waits for it).
    if (step == "reload" && armed && !first_paused.exchange(true)) {
      (void)second_done.Wait(std::chrono::seconds(3));
    }
  };
  auto svc = NewTestService(std::move(opts));
  SaveInput in = Input();
  in.task_cron = "* * * * *";
  in.enabled = true;
  auto made = svc->Create(base::Background(), in);
  ASSERT_TRUE(made.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  svc->Start(ctx);

  armed = true;
  std::thread first([&] { EXPECT_TRUE(svc->ReloadRoot("proj").has_value()); });
  ASSERT_TRUE(testutil::Eventually([&] { return first_paused.load(); }));
  std::thread second([&] { EXPECT_TRUE(svc->ReloadRoot("proj").has_value()); });
  second.join();
  second_done.Open();
  first.join();

  // The minute comes: one run, which makes its session and records its success.
  clock_.Set(minute);
  ASSERT_TRUE(testutil::Eventually([&] { return records.load() >= 2; }));
  cancel();
  svc.reset();  // waits for every activation
  EXPECT_EQ(records.load(), 2);
  Task stored = Stored(made->id);
  EXPECT_EQ(stored.last_error, "");
  EXPECT_EQ(ws_.Stored(stored.session_key)->exchanges.size(), 2u);
}

TEST_F(ScheduledTest, SchedulerRunsEnabledTasksUntilTheContextEnds) {
  // The wall clock shifted, when the scheduler starts, so that the next minute begins a second
  // later; the entries' first activations are computed then, so a slow start only makes the
  // activation late, never missed.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  ServiceOptions opts;
  opts.now = [offset] { return base::Time::Now().Add(std::chrono::nanoseconds(offset->load())); };
  auto svc = NewTestService(std::move(opts));
  SaveInput in = Input();
  in.task_cron = "* * * * *";
  in.enabled = true;
  auto enabled = svc->Create(base::Background(), in);
  ASSERT_TRUE(enabled.has_value());
  in.enabled = false;
  in.name = "off";
  auto disabled = svc->Create(base::Background(), in);
  ASSERT_TRUE(disabled.has_value());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  offset->store(base::Time::FromUnix(1797530699).Sub(base::Time::Now()).count());
  svc->Start(ctx);
  ASSERT_TRUE(testutil::Eventually([&] {
    auto t = svc->List(base::Background(), "proj");
    return t && t->size() == 2 && (*t)[0].last_success_at.has_value();
  }));
  auto listed = svc->List(base::Background(), "proj");
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE((*listed)[1].last_run_at.has_value());  // the disabled one has no entry

  // A root whose file holds a bad expression: the reload says so.
  cancel();
  svc.reset();  // waits for the stopped scheduler
  ASSERT_TRUE(base::WriteFileAtomic(FilePath(), R"([{"id":"a","root_id":"proj","name":"x",
    "enabled":true,"task_cron":"bad","agent":"claude","prompt":"p"}])")
                  .has_value());
  auto again = NewTestService();
  auto st = again->ReloadRoot("proj");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "expected exactly 5 fields, found 1: [bad]");
  EXPECT_EQ(again->ReloadRoot(" ").error().Message(), "root id required");
  // Start says so in the log and goes on.
  base::CaptureLogs(true);
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  again->Start(ctx2);
  const std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  EXPECT_NE(logs.find("[scheduled-agent] reload.error root=proj err=expected exactly 5 fields, "
                      "found 1: [bad]"),
            std::string::npos)
      << logs;
  cancel2();
}

}  // namespace
}  // namespace velnor::scheduled
