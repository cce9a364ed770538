/*
 * Checks the real notifier against a temporary directory and the hand-driven one purely in memory.
 * Kernel events may arrive split or mixed with others, so the inotify test goes through a
 * collector that reads until the wanted event appears and remembers what it passed. The in-memory
 * test needs no waiting, because an emitted event is already in the buffer when Emit returns.
 */
#include "lib/platform/notify.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"

namespace velnor::platform {
namespace {

using namespace std::chrono_literals;
namespace paths = base::paths;

TEST(NotifyOpsString, NamesInFixedOrder) {
  EXPECT_EQ(NotifyOpsString(0), "");
  EXPECT_EQ(NotifyOpsString(kNotifyWrite), "WRITE");
  EXPECT_EQ(NotifyOpsString(kNotifyChmod | kNotifyCreate), "CREATE|CHMOD");
  EXPECT_EQ(
      NotifyOpsString(kNotifyChmod | kNotifyRename | kNotifyWrite | kNotifyRemove | kNotifyCreate),
      "CREATE|REMOVE|WRITE|RENAME|CHMOD");
}

// Collects events until one matches, with a deadline generous enough for a slow machine.
class Collector {
 public:
  explicit Collector(Notifier& n) : n_(n) {}
  // True once an event for path holding op arrived.
  bool WaitFor(const std::string& path, NotifyOps op) {
    // An earlier wait may already have taken this event off the channel while looking for another
    // one, and it will not come again.
    if (Seen(path, op)) return true;
    // One deadline covers the whole wait, so a stream of unrelated events does not extend it.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    for (;;) {
      auto ev = n_.Events().Recv(ctx);
      // Recv wraps an optional in a result, and a missing value at either level ends the wait as a
      // failure.
      if (!ev || !*ev) return false;
      seen_.push_back(**ev);
      if ((*ev)->path == path && (*ev)->Has(op)) return true;
    }
  }
  bool Seen(const std::string& path, NotifyOps op) const {
    for (const auto& e : seen_) {
      if (e.path == path && e.Has(op)) return true;
    }
    return false;
  }
  // Looks only at events that WaitFor has taken, not at those still in the channel, so a negative
  // answer means something only after a later event has been waited for.
  bool SeenPrefix(const std::string& prefix) const {
    for (const auto& e : seen_) {
      if (e.path.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  Notifier& n_;
  std::vector<NotifyEvent> seen_;
};

TEST(InotifyNotifier, ReportsChangesOfOneDirectoryWithoutRecursion) {
  auto tmp = base::TempDir::Create("velnor-notify-");
  ASSERT_TRUE(tmp);
  std::string dir = tmp->path();
  std::string sub = paths::Join({dir, "sub"});
  ASSERT_TRUE(base::MkdirAll(sub));

  auto n = NewNotifier();
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_TRUE((*n)->Add(dir));
  Collector c(**n);

  std::string a = paths::Join({dir, "a.txt"});
  ASSERT_TRUE(base::WriteFile(a, "one"));
  EXPECT_TRUE(c.WaitFor(a, kNotifyCreate));
  EXPECT_TRUE(c.WaitFor(a, kNotifyWrite));

  // A change below a subdirectory is not watched; the marker file after it shows that the
  // stream went on, so its absence is not a matter of timing.
  ASSERT_TRUE(base::WriteFile(paths::Join({sub, "deep.txt"}), "x"));
  ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
  EXPECT_TRUE(c.WaitFor(a, kNotifyChmod));

  std::string b = paths::Join({dir, "b.txt"});
  ASSERT_TRUE(base::Rename(a, b));
  // A rename is reported as two events: RENAME under the old name and CREATE under the new one.
  EXPECT_TRUE(c.WaitFor(a, kNotifyRename));
  EXPECT_TRUE(c.WaitFor(b, kNotifyCreate));
  ASSERT_TRUE(base::RemoveFile(b));
  EXPECT_TRUE(c.WaitFor(b, kNotifyRemove));
  // The trailing slash limits the check to entries below sub, since an event for sub itself
  // carries its path without one.
  EXPECT_FALSE(c.SeenPrefix(sub + "/"));

  // Watching the subdirectory as well brings its changes.
  ASSERT_TRUE((*n)->Add(sub));
  // A new name is used, so the match cannot come from the write to deep.txt made before sub was
  // watched.
  std::string deep2 = paths::Join({sub, "deep2.txt"});
  ASSERT_TRUE(base::WriteFile(deep2, "x"));
  EXPECT_TRUE(c.WaitFor(deep2, kNotifyCreate));

  (*n)->Close();
  (*n)->Close();
  EXPECT_TRUE((*n)->Events().Closed());
  EXPECT_TRUE((*n)->Errors().Closed());
  // After Close the answer is the closed error, even though the directory exists and was added
  // before.
  EXPECT_TRUE(base::Is((*n)->Add(dir).error(), kErrNotifierClosed));
}

TEST(InotifyNotifier, AddOfMissingDirectoryFails) {
  auto n = NewNotifier();
  ASSERT_TRUE(n);
  auto st = (*n)->Add("/nonexistent/velnor-notify");
  ASSERT_FALSE(st);
  // The system's error stays reachable through the path error, so callers can test for a missing
  // directory without comparing text.
  EXPECT_TRUE(base::IsNotExist(st.error())) << st.error().Message();
}

TEST(MemoryNotifier, DeliversWhatIsEmittedAndClosesBothStreams) {
  MemoryNotifier n;
  ASSERT_TRUE(n.Add("/r"));
  ASSERT_TRUE(n.Add("/r"));
  ASSERT_TRUE(n.Add("/r/a"));
  // The second Add of "/r" succeeds but leaves a single entry, in the place of its first Add.
  EXPECT_EQ(n.Watched(), (std::vector<std::string>{"/r", "/r/a"}));
  n.FailAdds(base::NewError("boom"));
  EXPECT_FALSE(n.Add("/r/b"));

  ASSERT_TRUE(n.Emit({"/r/x", kNotifyWrite}));
  ASSERT_TRUE(n.EmitError(base::NewError("lost")));
  // TryRecv is enough here, as Emit ran on this same thread and has already buffered the event.
  auto ev = n.Events().TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->path, "/r/x");
  auto err = n.Errors().TryRecv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "lost");

  n.Close();
  EXPECT_TRUE(n.closed());
  // The send fails at once on a closed channel, though the buffer has room.
  EXPECT_FALSE(n.Emit({"/r/y", kNotifyWrite}));
  EXPECT_TRUE(n.Events().Closed());
}

}  // namespace
}  // namespace velnor::platform
