#include "server/internal/notifyscript/notifyscript.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/notifyscript/internal/command.h"
#include "testing/testutil/eventually.h"

namespace velnor::notifyscript {
namespace {

using testutil::Eventually;

TEST(NotifyScriptCommand, WindowsFormsAndDirectRuns) {
  struct Case {
    std::string goos, script;
    CommandSpec want;
  } cases[] = {
      {"windows", R"(C:\hooks\notify.BAT)", {"cmd.exe", {"/C", R"(C:\hooks\notify.BAT)"}}},
      {"windows", "C:/hooks/n.cmd", {"cmd.exe", {"/C", "C:/hooks/n.cmd"}}},
      {"windows",
       R"(C:\hooks\n.ps1)",
       {"powershell.exe",
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", R"(C:\hooks\n.ps1)"}}},
      {"windows", R"(C:\my.hooks\notify)", {R"(C:\my.hooks\notify)", {}}},
      {"windows", "C:/my.hooks/notify", {"C:/my.hooks/notify", {}}},
      {"windows", R"(C:\hooks\notify.exe)", {R"(C:\hooks\notify.exe)", {}}},
      {"linux", "/home/u/notify.bat", {"/home/u/notify.bat", {}}},
      {"darwin", "/Users/u/n.ps1", {"/Users/u/n.ps1", {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandSpecForScript(c.goos, c.script), c.want) << c.goos << " " << c.script;
  }
}

TEST(NotifyScriptCommand, LimitedBufferKeepsTheFirst4KiB) {
  LimitedBuffer b;
  EXPECT_EQ(b.Write(std::string(4000, 'a')), 4000u);
  EXPECT_EQ(b.Write(std::string(200, 'b')), 200u);
  EXPECT_EQ(b.Write("c"), 1u);
  EXPECT_EQ(b.String(), std::string(4000, 'a') + std::string(96, 'b'));
}

TEST(NotifyScriptDedup, ThirtyMinuteWindowOnAFakeClock) {
  base::Time now = base::Time::FromUnix(1'800'000'000);
  Service s("/bin/true", {}, [&now] { return now; });
  EXPECT_EQ(s.config().timeout, kDefaultTimeout);
  EXPECT_TRUE(s.ShouldSend("e1"));
  now = now.Add(std::chrono::minutes(29));
  EXPECT_FALSE(s.ShouldSend(" e1 "));
  EXPECT_TRUE(s.ShouldSend("e2"));
  // Refusals do not renew the entry: 31 minutes after the first send it goes again.
  now = now.Add(std::chrono::minutes(2));
  EXPECT_TRUE(s.ShouldSend("e1"));
  EXPECT_TRUE(s.ShouldSend(""));
  EXPECT_TRUE(s.ShouldSend("  "));
}

class NotifyScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-notifyscript-");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
  }
  std::string Path(const std::string& name) const {
    return base::paths::Join({tmp_->path(), name});
  }
  // An executable shell script in the temp dir; DIR in the body stands for the temp dir.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = Path(name);
    std::string text = "#!/bin/sh\n" + base::ReplaceAll(body, "DIR", tmp_->path()) + "\n";
    EXPECT_TRUE(base::WriteFile(path, text, 0755));
    return path;
  }
  std::string Read(const std::string& name) {
    auto r = base::ReadFile(Path(name));
    return r ? *r : "";
  }
  // The files of the temp dir whose names begin with prefix.
  size_t Count(std::string_view prefix) const {
    auto entries = base::ReadDir(tmp_->path());
    size_t n = 0;
    if (entries) {
      for (const auto& e : *entries) n += e.name.starts_with(prefix) ? 1 : 0;
    }
    return n;
  }
  // The process is gone, or a zombie waiting for whoever adopted it.
  static bool Gone(int pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  }
  static notify::Payload Sample(std::string event_id) {
    return notify::BuildSessionPayload("session.done", "r", "Proj", "k", "S", "hi", event_id);
  }

  std::optional<base::TempDir> tmp_;
};

TEST_F(NotifyScriptRun, StdinHoldsExactlyThePayloadJson) {
  Service s(Script("n.sh", "cat > DIR/in.json"), {});
  ASSERT_TRUE(s.Send(base::Background(), Sample("e")));
  EXPECT_EQ(Read("in.json"), notify::Encode(Sample("e")));
}

TEST_F(NotifyScriptRun, FailureTexts) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"stderr first 4 KiB", "head -c 10000 /dev/zero | tr '\\0' x >&2; exit 1",
       "exit status 1: " + std::string(4096, 'x')},
      {"stdout when stderr is blank", "echo '  from stdout  '; echo '  ' >&2; exit 3",
       "exit status 3: from stdout"},
      {"no output", "exit 2", "exit status 2"},
  };
  for (const Case& c : cases) {
    Service s(Script("fail.sh", c.body), {});
    auto st = s.Send(base::Background(), Sample(""));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
  Service missing(Path("absent.sh"), {});
  auto st = missing.Send(base::Background(), Sample(""));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no such file or directory"), std::string::npos)
      << st.error().Message();
}

TEST_F(NotifyScriptRun, TimeLimitKillsTheWholeTree) {
  // The script leaves a grandchild that holds its output open, then hangs.
  Service s(Script("hang.sh", "sleep 300 & echo $! > DIR/child.pid; sleep 300"),
            std::chrono::milliseconds(500));
  base::CaptureLogs(true);
  s.NotifyPayload(base::Background(), Sample("slow"));
  ASSERT_TRUE(Eventually([&] {
    return base::TakeCapturedLogs().find(
               "[notify-script] send.error type=session.done "
               "tag=velnor:session.done:r:k:slow err=context deadline "
               "exceeded\n") != std::string::npos;
  }));
  base::CaptureLogs(false);
  int pid = std::stoi(Read("child.pid"));
  EXPECT_TRUE(Eventually([pid] { return Gone(pid); }));
}

// What a failed script left running in the background ends with it; what a script that exited
// with status 0 started keeps running, whether or not it holds the script's output open. Neither
// keeps the run (and its slot) going until the time limit.
TEST_F(NotifyScriptRun, BackgroundChildrenEndWithAFailureAndOutliveASuccess) {
  // A child that waits for the test's word, then leaves a mark and ends.
  const std::string waiter =
      "(while [ ! -e DIR/go.N ]; do sleep 0.05; done; touch DIR/survived.N) ";
  struct Case {
    std::string name, body, want;
    bool survives;
  } cases[] = {
      {"fails", "sleep 300 & echo $! > DIR/child.pid; echo bad >&2; exit 1", "exit status 1: bad",
       false},
      {"fails, the child keeping the output", "(exec sleep 300) & echo $! > DIR/child.pid; exit 3",
       "exit status 3", false},
      {"succeeds", waiter + ">/dev/null 2>&1 & echo $! > DIR/child.pid; exit 0", "", true},
      {"succeeds, the child keeping the output", waiter + "& echo $! > DIR/child.pid; echo done",
       "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    // A limit beyond the test's patience: the run must not end by it.
    Service s(Script("bg.sh", base::ReplaceAll(c.body, ".N", "." + id)), std::chrono::seconds(90));
    std::atomic<bool> ended = false;
    base::Status st;
    std::jthread run([&] {
      st = s.Send(base::Background(), Sample(""));
      ended = true;
    });
    ASSERT_TRUE(Eventually([&] { return ended.load(); }));
    run.join();
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
    if (c.survives) {
      ASSERT_TRUE(base::WriteFile(Path("go." + id), ""));
      EXPECT_TRUE(Eventually([&] { return Count("survived." + id) == 1; }));
    } else {
      int pid = std::stoi(Read("child.pid"));
      EXPECT_TRUE(Eventually([pid] { return Gone(pid); })) << pid;
    }
  }
}

// Sixty notifications while the script hangs: four runs hold a thread each, the rest wait in the
// queue without one.
TEST_F(NotifyScriptRun, WaitingNotificationsHoldNoThreadEach) {
  std::string script = Script("hold.sh",
                              "touch DIR/started.$$\n"
                              "while [ ! -e DIR/release ]; do sleep 0.05; done\n"
                              "touch DIR/ended.$$");
  auto threads = [] {
    auto entries = base::ReadDir("/proc/self/task");
    return entries ? entries->size() : 0;
  };
  const size_t before = threads();
  Service s(script, std::chrono::seconds(90));
  for (int i = 0; i < 60; ++i) s.NotifyPayload(base::Background(), Sample("w" + std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return Count("started.") == 4; }));
  // Each run going holds its worker and the threads that feed and read the script.
  const size_t during = threads();
  std::printf("threads: %zu before, %zu with 60 notifications waiting\n", before, during);
  EXPECT_LE(during, before + 4 * 4);
  ASSERT_TRUE(base::WriteFile(Path("release"), ""));
  ASSERT_TRUE(Eventually([&] { return Count("ended.") == 60; }));
}

TEST_F(NotifyScriptRun, FourSlotsAndDeduplication) {
  std::string script = Script("wait.sh",
                              "touch DIR/started.$$\n"
                              "while [ ! -e DIR/release ]; do sleep 0.05; done\n"
                              "touch DIR/ended.$$");
  {
    Service s(script, std::chrono::seconds(120));
    for (int i = 0; i < 6; ++i)
      s.NotifyPayload(base::Background(), Sample("e" + std::to_string(i)));
    s.NotifyPayload(base::Background(), Sample("e0"));  // a duplicate: never runs
    ASSERT_TRUE(Eventually([&] { return Count("started.") == 4; }));
    // The other two wait for a slot however long the first four take.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Count("started."), 4u);
    ASSERT_TRUE(base::WriteFile(Path("release"), ""));
    ASSERT_TRUE(Eventually([&] { return Count("ended.") == 6; }));
  }
  EXPECT_EQ(Count("started."), 6u);

  Service off("   ", {});
  EXPECT_FALSE(off.Enabled());
  off.NotifyPayload(base::Background(), Sample("x"));  // nothing to run, nothing to fail
}

}  // namespace
}  // namespace velnor::notifyscript
