// The owner of the sessions' turns over the live stream's test stack (real store, pool, chat use
// cases and hub, scripted agent sessions): how each turn ended and who stopped it, the turn-done
// notification, the queue's next message after a turn of every entry, and the one answer to
// whether a session is busy.
#include "server/internal/api/stream/session_turns.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/internal/api/stream/internal/ws_test_support.h"
#include "testing/testutil/eventually.h"

namespace velnor::api {
namespace {

using testing::LiveStack;
using usecase::testing::ScriptedTurn;

// What a held turn is stopped by in a row.
enum class Stop { kNone, kUser, kEdit, kServiceStop, kServiceCancel };

struct Ending {
  std::string name;
  // The agent's answer: empty for a reply, else an error with this text; held: the turn waits
  // to be stopped.
  std::string error;
  bool held = false;
  Stop stop = Stop::kNone;
  TurnEnd end;
  TurnCanceller by;
  bool notified;
  bool error_shown;  // the chat streams the failure as an "error" event
};

class SessionTurnsTest : public ::testing::Test {
 protected:
  int DoneNotifications(const std::string& key) {
    int n = 0;
    for (const Notification& got : st_.notifier.got()) {
      n += got.kind == "session.done" && got.session_key == key;
    }
    return n;
  }
  bool ErrorShown(const std::string& key) {
    for (const std::string& c : st_.live.calls()) {
      if (c.starts_with("error:" + key + ":")) return true;
    }
    return false;
  }
  // Whether the session's store holds a user message with this text.
  bool Stored(const std::string& key, const std::string& content) {
    auto s = st_.store->Get(base::Background(), key);
    if (!s) return false;
    for (const auto& ex : (*s)->exchanges) {
      if (ex.role == "user" && session::ContentEquals(ex, content)) return true;
    }
    return false;
  }
  static bool Listed(SessionTurns& turns, const std::string& key) {
    for (const auto& r : turns.ListReplying()) {
      if (r.session_key == key) return true;
    }
    return false;
  }
  SessionTurn Turn(const std::string& key, const std::string& text, SessionTurn::Entry entry) {
    return SessionTurn{.root_id = "proj",
                       .key = key,
                       .session_type = "chat",
                       .session_name = "New Session",
                       .user = PendingUserMessage{.agent = "claude", .content = text},
                       .entry = entry};
  }

  LiveStack st_;
};

// Every ending, for a chat message and a task stage alike: the result says how the turn ended
// and who stopped it, decided by who asked and not by the error's text; the notification goes
// out unless the service cut the turn; the chat shows an error only for a failure that does not
// read as a cancel.
TEST_F(SessionTurnsTest, EachEndingIsToldTheSameWayForEveryEntry) {
  const std::vector<Ending> rows = {
      {.name = "completed",
       .end = TurnEnd::kCompleted,
       .by = TurnCanceller::kNone,
       .notified = true,
       .error_shown = false},
      {.name = "agent error",
       .error = "request refused by the provider",
       .end = TurnEnd::kFailed,
       .by = TurnCanceller::kNone,
       .notified = true,
       .error_shown = true},
      {.name = "agent error that reads as a cancel",
       .error = "the model provider cancelled the request",
       .end = TurnEnd::kFailed,
       .by = TurnCanceller::kNone,
       .notified = true,
       .error_shown = false},
      {.name = "user's cancel",
       .held = true,
       .stop = Stop::kUser,
       .end = TurnEnd::kCancelled,
       .by = TurnCanceller::kUser,
       .notified = true,
       .error_shown = false},
      {.name = "edit's interrupt",
       .held = true,
       .stop = Stop::kEdit,
       .end = TurnEnd::kCancelled,
       .by = TurnCanceller::kEdit,
       .notified = true,
       .error_shown = false},
      {.name = "service's stop",
       .held = true,
       .stop = Stop::kServiceStop,
       .end = TurnEnd::kCancelled,
       .by = TurnCanceller::kServiceStop,
       .notified = false,
       .error_shown = false},
      {.name = "service's own cancel",
       .held = true,
       .stop = Stop::kServiceCancel,
       .end = TurnEnd::kCancelled,
       .by = TurnCanceller::kService,
       .notified = false,
       .error_shown = false},
  };
  for (const Ending& row : rows) {
    for (SessionTurn::Entry entry : {SessionTurn::Entry::kMessage, SessionTurn::Entry::kTaskStage,
                                     SessionTurn::Entry::kSchedule}) {
      SCOPED_TRACE(row.name + " entry " + std::to_string(static_cast<int>(entry)));
      SessionTurns turns(&st_.hub, &st_.live);
      const std::string key = st_.NewSession();
      auto started = std::make_shared<std::promise<void>>();
      st_.book->Push([row, started](ScriptedTurn& t) -> base::Status {
        started->set_value();
        if (row.held) return base::Unexpected(t.WaitCancel());
        if (!row.error.empty()) return base::Unexpected(base::NewError(row.error));
        t.Chunk("ok");
        t.Done();
        return {};
      });
      auto [ctx, cancel] = base::WithCancel(base::Background());
      std::future<TurnResult> ran = std::async(std::launch::async, [&, key, entry, ctx = ctx] {
        return turns.Run(ctx, Turn(key, "hello", entry));
      });
      started->get_future().wait();
      switch (row.stop) {
        case Stop::kNone:
          break;
        case Stop::kUser:
          ASSERT_TRUE(turns.Cancel(base::Background(), "proj", key, TurnCanceller::kUser));
          break;
        case Stop::kEdit:
          ASSERT_TRUE(testutil::Eventually([&] {
            (void)turns.InterruptForEdit("proj", key);
            return ran.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
          }));
          break;
        case Stop::kServiceStop:
          turns.Stop();
          cancel();
          break;
        case Stop::kServiceCancel:
          cancel();
          break;
      }
      TurnResult r = ran.get();
      cancel();
      EXPECT_EQ(r.end, row.end);
      EXPECT_EQ(r.cancelled_by, row.by);
      EXPECT_EQ(r.notified, row.notified);
      EXPECT_EQ(DoneNotifications(key), row.notified ? 1 : 0);
      EXPECT_EQ(ErrorShown(key), row.error_shown);
      if (row.end == TurnEnd::kFailed) {
        ASSERT_FALSE(r.status);
        EXPECT_EQ(r.status.error().Message(), row.error);
      } else {
        EXPECT_TRUE(r.status);
      }
      EXPECT_FALSE(turns.Running("proj", key));
    }
  }
}

// A message sent while a turn runs waits in the queue, and starts once the turn ends, whichever
// entry ran it: a message's, a task stage's, a scheduled prompt's. While the first turn runs,
// and until the queued one is done, the session counts as busy. (An edit leaves the queue
// frozen for the user on purpose; its hand-over is the edit routes' to show.)
TEST_F(SessionTurnsTest, AMessageQueuedBehindATurnOfEveryEntryRunsAfterIt) {
  enum class How { kSubmit, kStage, kSchedule };
  for (How how : {How::kSubmit, How::kStage, How::kSchedule}) {
    SCOPED_TRACE(static_cast<int>(how));
    SessionTurns turns(&st_.hub, &st_.live);
    const std::string key = st_.NewSession();
    auto started = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<agent::testing::Gate>();
    st_.book->Push([started, release](ScriptedTurn& t) -> base::Status {
      started->set_value();
      if (!release->Wait()) return base::Unexpected(base::NewError("never released"));
      t.Chunk("first reply");
      t.Done();
      return {};
    });
    std::future<TurnResult> ran;
    switch (how) {
      case How::kSubmit:
        EXPECT_FALSE(turns.Submit(Turn(key, "first", SessionTurn::Entry::kMessage)));
        break;
      case How::kStage:
      case How::kSchedule:
        ran = std::async(std::launch::async, [&, key, how] {
          return turns.Run(base::Background(),
                           Turn(key, "first",
                                how == How::kStage ? SessionTurn::Entry::kTaskStage
                                                   : SessionTurn::Entry::kSchedule));
        });
        break;
    }
    started->get_future().wait();
    EXPECT_TRUE(turns.Running("proj", key));
    EXPECT_TRUE(Listed(turns, key));
    EXPECT_TRUE(turns.Submit(Turn(key, "queued meanwhile", SessionTurn::Entry::kMessage)));
    release->Open();
    if (ran.valid()) {
      EXPECT_EQ(ran.get().end, TurnEnd::kCompleted);
    }
    ASSERT_TRUE(testutil::Eventually([&] { return Stored(key, "queued meanwhile"); }));
    ASSERT_TRUE(testutil::Eventually([&] { return !turns.Running("proj", key); }));
    EXPECT_FALSE(Listed(turns, key));
    EXPECT_TRUE(st_.hub.GetQueueSnapshot(key).queue.empty());
  }
}

// The queue's changes go through the owner: an edit, a move to the head, a removal, the freeze
// of a cancel and its undoing, and a message sent now stops the running reply on the user's
// behalf and runs next.
TEST_F(SessionTurnsTest, TheOwnerChangesTheQueueAndSendsAMessageNow) {
  SessionTurns turns(&st_.hub, &st_.live);
  const std::string key = st_.NewSession();
  auto started = std::make_shared<std::promise<void>>();
  st_.book->Push([started](ScriptedTurn& t) -> base::Status {
    started->set_value();
    return base::Unexpected(t.WaitCancel());
  });
  EXPECT_FALSE(turns.Submit(Turn(key, "first", SessionTurn::Entry::kMessage)));
  started->get_future().wait();
  for (const auto& [id, text] : {std::pair{"qa", "a"}, std::pair{"qb", "b"}}) {
    SessionTurn queued = Turn(key, text, SessionTurn::Entry::kMessage);
    queued.request_id = id;
    EXPECT_TRUE(turns.Submit(std::move(queued)));
  }
  auto queue = [&] {
    std::vector<std::string> out;
    for (const auto& m : st_.hub.GetQueueSnapshot(key).queue) {
      out.push_back(m.id + ":" + m.message.content);
    }
    return out;
  };
  turns.UpdateQueued("proj", key, "qb", "b edited");
  EXPECT_TRUE(turns.PromoteQueued("proj", key, "qb"));
  EXPECT_FALSE(turns.PromoteQueued("proj", key, "nope"));
  EXPECT_EQ(queue(), (std::vector<std::string>{"qb:b edited", "qa:a"}));
  turns.RemoveQueued("proj", key, "qa");
  EXPECT_EQ(queue(), std::vector<std::string>{"qb:b edited"});
  EXPECT_TRUE(turns.FreezeQueue("proj", key));
  EXPECT_TRUE(st_.hub.GetQueueSnapshot(key).frozen);
  turns.UnfreezeQueue("proj", key);
  EXPECT_FALSE(st_.hub.GetQueueSnapshot(key).frozen);

  ASSERT_TRUE(turns.SendQueuedNow(base::Background(), "proj", key).has_value());
  ASSERT_TRUE(testutil::Eventually([&] { return Stored(key, "b edited"); }));
  ASSERT_TRUE(testutil::Eventually([&] { return !turns.Running("proj", key); }));
  EXPECT_TRUE(queue().empty());
}

// The send locks and running turns the chat use cases reach through their registry are the
// owner's; an owner made over a registry that already has its table holds that one.
TEST_F(SessionTurnsTest, TheUseCasesReachTheOwnersTableOfTurns) {
  SessionTurns& turns = st_.handler->turns();
  ASSERT_NE(turns.Table(), nullptr);
  EXPECT_EQ(st_.registry()->Turns(), turns.Table());
  SessionTurns second(&st_.hub, &st_.live, st_.chat.get());
  EXPECT_EQ(second.Table(), turns.Table());

  // A turn the use cases register is one the owner sees running and cancels.
  const std::string key = st_.NewSession();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  turns.Table()->Register("proj", key, [cancelled] { cancelled->store(true); });
  EXPECT_TRUE(turns.Running("proj", key));
  ASSERT_TRUE(turns.Cancel(base::Background(), "proj", key, TurnCanceller::kUser).has_value());
  EXPECT_TRUE(cancelled->load());
  turns.Table()->Unregister("proj", key);
  EXPECT_FALSE(turns.Running("proj", key));
}

}  // namespace
}  // namespace velnor::api
