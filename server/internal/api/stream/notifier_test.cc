/*
 * Checks how a notification becomes a payload and how that payload reaches the notification
 * script. The first test compares the type, title, body and tag that BuildNotificationPayload
 * gives for a table of notifications. The second sends one notification through ServiceNotifier to
 * a real shell script and compares what the script read on its input with the encoding of the same
 * payload.
 */
#include "server/internal/api/stream/notifier.h"

#include <gtest/gtest.h>

#include <optional>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/notifyscript/notifyscript.h"
#include "testing/testutil/eventually.h"

namespace velnor::api {
namespace {

// Rows that leave out names pin the fallbacks: the root's id replaces its title, and fixed texts
// replace a session's title or a task's name. Of these tags, only the one for session.done ends in
// the event id.
TEST(NotificationPayload, KindsMapToTheirBuilders) {
  struct Case {
    Notification n;
    std::string type, title, body, tag;
  } cases[] = {
      {{.kind = "session.done",
        .root_id = "r",
        .root_title = "Proj",
        .session_key = "k",
        .session_title = "Chat",
        .summary = "reply",
        .event_id = "req-1"},
       "session.done",
       "Proj · Chat · 完成",
       "reply",
       "velnor:session.done:r:k:req-1"},
      {{.kind = "session.ask_user",
        .root_id = "r",
        .session_key = "k",
        .summary = "Which?",
        .event_id = "session.ask_user:r:k:q1"},
       "session.ask_user",
       "r · 会话 · 需要输入",
       "Which?",
       "velnor:session.ask_user:r:k"},
      {{.kind = "scheduled.failed",
        .root_id = "r",
        .root_title = "Proj",
        .session_key = "k",
        .task_id = "t",
        .task_name = "nightly",
        .error_text = "boom",
        .event_id = "scheduled:r:t:1"},
       "scheduled.failed",
       "Proj · 定时任务失败",
       "nightly: boom",
       "velnor:scheduled.failed:r:t"},
      {{.kind = "scheduled.done", .root_id = "r", .task_id = "t", .summary = "all good"},
       "scheduled.done",
       "r · 定时任务完成",
       "未命名任务: all good",
       "velnor:scheduled.done:r:t"},
  };
  for (const Case& c : cases) {
    notify::Payload p = BuildNotificationPayload(c.n);
    EXPECT_EQ(p.type, c.type) << c.n.kind;
    EXPECT_EQ(p.title, c.title) << c.n.kind;
    EXPECT_EQ(p.body, c.body) << c.n.kind;
    EXPECT_EQ(p.tag, c.tag) << c.n.kind;
  }
}

TEST(NotificationPayload, ScriptReceivesThePayload) {
  auto dir = base::TempDir::Create("velnor-notifier-");
  ASSERT_TRUE(dir);
  const std::string script = base::paths::Join({dir->path(), "n.sh"});
  const std::string out = base::paths::Join({dir->path(), "in.json"});
  // The script writes to a temporary name and then renames it, so the wait below can't see the
  // output half written.
  ASSERT_TRUE(base::WriteFile(
      script, "#!/bin/sh\ncat > " + out + ".tmp && mv " + out + ".tmp " + out + "\n", 0755));
  notifyscript::Service svc(script, {});
  Notification n{.kind = "session.done", .root_id = "r", .session_key = "k", .event_id = "e"};
  {
    // The notifier is gone before the output is awaited, so delivery may depend on the service
    // alone.
    ServiceNotifier notifier(nullptr, &svc);
    notifier.Notify(base::Background(), n);
  }
  ASSERT_TRUE(testutil::Eventually([&] { return *base::Exists(out); }));
  EXPECT_EQ(*base::ReadFile(out), notify::Encode(BuildNotificationPayload(n)));

  // Neither sender configured: nothing to do, nothing to fail.
  ServiceNotifier none(nullptr, nullptr);
  none.Notify(base::Background(), n);
}

}  // namespace
}  // namespace velnor::api
