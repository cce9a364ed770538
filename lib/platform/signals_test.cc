/*
 * Sends real signals to its own process to check that a watcher cancels its context, reports the
 * signal number and leaves the right handlers behind. The tests share the process-wide signal
 * handlers, so a watcher has to be closed before the next can start. The case where a second
 * signal kills runs in a child process.
 */
#include "lib/platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "gtest/gtest.h"

namespace velnor::platform {
namespace {

using namespace std::chrono_literals;

// A null new action makes sigaction report the handler without changing it.
bool IsDefault(int signo) {
  struct sigaction sa;
  sigaction(signo, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

void MarkerHandler(int) {}

TEST(SignalWatcherTest, CloseWithoutSignalRestoresPreviousHandlers) {
  struct sigaction sa = {};
  sa.sa_handler = MarkerHandler;
  sigaction(SIGTERM, &sa, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto w = SignalWatcher::Start(cancel);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  EXPECT_FALSE(SignalWatcher::Start(cancel).has_value());  // only one at a time
  (*w)->Close();
  struct sigaction now;
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, MarkerHandler);
  EXPECT_FALSE(ctx.Done());
  // A new watcher may start once the old one is closed.
  auto again = SignalWatcher::Start(cancel);
  EXPECT_TRUE(again.has_value());
  again->reset();
  sa.sa_handler = SIG_DFL;
  sigaction(SIGTERM, &sa, nullptr);
}

TEST(SignalWatcherTest, FirstSignalCancelsAndRestoresDefaults) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int seen = 0;
  auto w = SignalWatcher::Start(cancel, [&](int s) { seen = s; });
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(ctx.WaitFor(60s));
  EXPECT_TRUE(base::Is(ctx.Err(), base::kCanceled));
  EXPECT_EQ((*w)->Received(), SIGTERM);
  (*w)->Close();
  // seen is a plain int written on the watcher's thread; it can be read here because Close has
  // joined that thread.
  EXPECT_EQ(seen, SIGTERM);
  EXPECT_TRUE(IsDefault(SIGTERM));
  EXPECT_TRUE(IsDefault(SIGINT));
}

// Runs in the death test's child: the first SIGINT must only cancel, the second must kill.
void TwoInterrupts() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto w = SignalWatcher::Start(cancel);
  // Each failure has its own exit code (2, 3 or 4), so none can pass for the death by SIGINT that
  // the test expects.
  if (!w) _exit(2);
  ::kill(::getpid(), SIGINT);
  if (!ctx.WaitFor(60s)) _exit(3);
  ::kill(::getpid(), SIGINT);
  ::sleep(60);
  _exit(4);
}

TEST(SignalWatcherDeathTest, SecondSignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TwoInterrupts(), testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace velnor::platform
