// Dependencies, the DAG check and the message queries of the task store.
#include <gtest/gtest.h>

#include "server/internal/kanban/internal/store_test_env.h"
#include "server/internal/kanban/internal/task_store.h"

namespace velnor::kanban {
namespace {

TEST(ValidateDAG, AcceptsClosedAcyclicGraphsAndNamesTheFirstProblem) {
  using Graph = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* name;
    Graph graph;
    std::vector<std::string> want;  // any of these texts; empty: passes
  };
  // A cycle can be entered at any of its ids, so the cyclic cases list each rotation of the
  // message and do not tie the test to the order of the walk.
  const Case cases[] = {
      {"empty", {}, {}},
      {"diamond", {{"a", {"b", "c"}}, {"b", {"c"}}, {"c", {}}}, {}},
      {"two-cycle",
       {{"a", {"b"}}, {"b", {"a"}}},
       {"dependency cycle: a -> b -> a", "dependency cycle: b -> a -> b"}},
      {"self", {{"a", {"a"}}}, {"dependency cycle: a -> a"}},
      {"long cycle behind a chain",
       {{"a", {"b"}}, {"b", {"c"}}, {"c", {"d"}}, {"d", {"b"}}},
       {"dependency cycle: b -> c -> d -> b", "dependency cycle: c -> d -> b -> c",
        "dependency cycle: d -> b -> c -> d"}},
      {"duplicate", {{"a", {"b", "b"}}, {"b", {}}}, {"duplicate dependency: b"}},
      {"outside", {{"a", {"x"}}}, {"dependency x is outside this task group"}},
  };
  for (const Case& c : cases) {
    auto st = ValidateDAG(c.graph);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so a passing status is not
      // asked for its error.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), st.error().Message()), c.want.end())
        << c.name << ": " << st.error().Message();
  }
}

TEST(TaskEventText, MessageWithResultOrThePayloadItself) {
  // A non-empty result goes on a line of its own after the message, and an object without a
  // message gives an empty text. A payload that is no JSON object, or whose message is not a
  // string, comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"message":"done","result":"all green"})", "done\nResult: all green"},
      {R"({"message":"done","result":""})", "done"},
      {R"({"message":"done","plan_version":3})", "done"},
      {R"({})", ""},
      {"plain words", "plain words"},
      {"[1,2]", "[1,2]"},
      {R"({"message":5})", R"({"message":5})"},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(TaskEventText(payload), want) << payload;
}

// Opens a store with three tasks, of which task_1 and task_2 are put into group_1. task_3 is
// created without that step, so that the queries have rows to leave out.
class MessagesTest : public TaskStoreTest {
 protected:
  void SetUp() override {
    // This override replaces the base class's SetUp, so it has to be called by hand, before the
    // store is opened.
    TaskStoreTest::SetUp();
    store_ = Open();
    ASSERT_TRUE(store_);
    for (const char* id : {"task_1", "task_2"}) {
      auto r = Rows(id, At("2025-03-01T08:00:00Z"));
      r.task.group_id = "group_1";
      ASSERT_TRUE(Create(store_.get(), r).has_value());
    }
    ASSERT_TRUE(Create(store_.get(), Rows("task_3", At("2025-03-01T08:00:00Z"))).has_value());
    // The group is not written to the store here. It is only the argument of the history query,
    // where its session key stands for the group as sender or receiver.
    group_.id = "group_1";
    group_.session_key = "sess_1";
  }

  // Adds one event. The offset in seconds from 09:00:00 sets the order of creation, an empty
  // receiver means that there is none, and an empty handled time leaves the event unhandled.
  void Event(const char* id, const char* task, const char* receiver, const char* type,
             const char* payload, int second, const char* handled = "") {
    TaskEvent e;
    e.id = id;
    e.task_id = task;
    e.receiver_task_id = receiver;
    e.type = type;
    e.payload = payload;
    e.handled_at = handled;
    e.created_at = At("2025-03-01T09:00:00Z").Add(std::chrono::seconds(second));
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(store_->AddEvent(ctx_, e).has_value());
  }

  // The group's history is made of e1, e2, e3, e5 and e8. The others must stay out of it: e4 is a
  // notice from the group to itself, e6 a stage entry without a receiver, and e7 belongs to
  // task_3. Only e5 is already handled.
  void SeedConversation() {
    Event("e1", "group_1", "task_1", "to-task", R"({"message":"do A","plan_version":1})", 1);
    Event("e2", "task_1", "group_1", "from-task", R"({"message":"done A","result":"ok"})", 2);
    Event("e3", "task_1", "", "from-task", R"({"completed":true,"message":"all done"})", 3);
    Event("e4", "group_1", "group_1", "acceptance_ready", R"({"message":"check"})", 4);
    Event("e5", "task_2", "group_1", "execution_fail", R"({"message":"boom"})", 5,
          "2025-03-01T09:10:00Z");
    Event("e6", "task_1", "", "stage_started", "{}", 6);
    Event("e7", "task_3", "task_3", "to-task", R"({"message":"solo"})", 7);
    Event("e8", "group_1", "task_2", "to-task", "plain text", 8);
  }

  // A failed query is recorded and gives an empty list, so the comparison in the caller still
  // runs.
  static std::vector<std::string> Ids(const base::Result<std::vector<TaskEvent>>& events) {
    EXPECT_TRUE(events.has_value());
    std::vector<std::string> out;
    if (events) {
      for (const TaskEvent& e : *events) out.push_back(e.id);
    }
    return out;
  }

  std::unique_ptr<TaskStore> store_;
  TaskGroup group_;
};

TEST_F(MessagesTest, DependenciesAreReadSortedAndReplacedWhole) {
  auto r = Rows("task_4", At("2025-03-01T08:00:00Z"));
  ASSERT_TRUE(Create(store_.get(), r, {"task_3", "task_1", "task_2"}).has_value());
  auto deps = store_->Dependencies(ctx_, "task_4");
  ASSERT_TRUE(deps.has_value());
  EXPECT_EQ(*deps, (std::vector<std::string>{"task_1", "task_2", "task_3"}));
  auto none = store_->Dependencies(ctx_, "task_1");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Inside a transaction of the board's own: an empty list removes them all.
  auto* sql = static_cast<internal::SqliteTaskStore*>(store_.get());
  ASSERT_TRUE(
      sql->WithTx(ctx_,
                  [](sqlite::Db* db) { return internal::ReplaceDependencies(db, "task_4", {}); })
          .has_value());
  // Only task_4 was given dependencies, so the whole table can be counted.
  EXPECT_EQ(Sql("SELECT count(*) FROM task_dependencies"), "0");
  // A dependency on itself breaks the check constraint and rolls the transaction back.
  auto st = sql->WithTx(ctx_, [](sqlite::Db* db) -> base::Status {
    // This first replacement is valid and writes a row. The count of 0 at the end therefore shows
    // that the row was undone, not merely that the second call was refused.
    VELNOR_RETURN_IF_ERROR(internal::ReplaceDependencies(db, "task_4", {"task_1"}));
    return internal::ReplaceDependencies(db, "task_2", {"task_2"});
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("CHECK constraint failed"), std::string::npos);
  EXPECT_EQ(Sql("SELECT count(*) FROM task_dependencies"), "0");
}

TEST_F(MessagesTest, GroupHistoryHoldsTheConversationOnly) {
  SeedConversation();
  auto history = store_->GroupMessageHistory(ctx_, group_);
  ASSERT_TRUE(history.has_value());
  std::vector<std::string> got;
  for (const GroupMessage& m : *history) got.push_back(m.from + ">" + m.to + ":" + m.message);
  // The reports with and without a receiver, e2 and e3, both appear as sent to the session. The
  // handled e5 is kept, and the payload of e8, which is not JSON, is shown as it is.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "sess_1>task_1:do A",
                     "task_1>sess_1:done A\nResult: ok",
                     "task_1>sess_1:all done",
                     "task_2>sess_1:boom",
                     "sess_1>task_2:plain text",
                 }));
  // The first entry is e1, seeded one second after 09:00:00.
  EXPECT_EQ((*history)[0].timestamp, At("2025-03-01T09:00:01Z"));
}

TEST_F(MessagesTest, InboxMessagesAndEventsSeeTheirOwnRows) {
  SeedConversation();
  // Unhandled, in creation order; the group's own readiness notice is addressed to it.
  EXPECT_EQ(Ids(store_->Inbox(ctx_, "group_1")), (std::vector<std::string>{"e2", "e4"}));
  EXPECT_EQ(Ids(store_->Inbox(ctx_, "task_1")), (std::vector<std::string>{"e1"}));
  // Sent or received, with a receiver: not the completing report, not the plain log.
  EXPECT_EQ(Ids(store_->Messages(ctx_, "task_1")), (std::vector<std::string>{"e1", "e2"}));
  // task_3 is both sender and receiver of e7, which must still appear only once.
  EXPECT_EQ(Ids(store_->Messages(ctx_, "task_3")), (std::vector<std::string>{"e7"}));
  // A task's own log leaves out what the group sent to it.
  auto events = store_->ListEvents(ctx_, "task_1");
  std::vector<std::string> ids = Ids(events);
  // event_task_1 is not one of the seeded events; it comes from creating the task in SetUp and is
  // the oldest. Unlike Messages, this log keeps e3 and e6, which have no receiver.
  EXPECT_EQ(ids, (std::vector<std::string>{"event_task_1", "e2", "e3", "e6"}));
}

}  // namespace
}  // namespace velnor::kanban
