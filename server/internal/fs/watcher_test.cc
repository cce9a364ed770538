/*
 * Checks the shared file watcher against an in-memory notifier and a clock moved by hand, so that
 * batching delays can be tested to the millisecond without sleeping. A test calls Start, then
 * Emit, which returns only once the event loop has handled the event, and then advances the clock,
 * which fires the due timers on the test's own thread. That order matters: time advanced before an
 * event is handled would not count towards its batch. The callbacks copy what they receive into
 * vectors under one lock, and the tests compare those copies. Crediting tests put a recorder in
 * place of the session store, while the last test runs on the platform's notifier and real time.
 */
#include "server/internal/fs/watcher.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/fs/test_support.h"

namespace velnor::fs {
namespace {

namespace paths = base::paths;
using namespace std::chrono_literals;
using platform::kNotifyChmod;
using platform::kNotifyCreate;
using platform::kNotifyRemove;
using platform::kNotifyRename;
using platform::kNotifyWrite;

// A clock that moves only when the test advances it; due timers fire on the test's thread.
class ManualClock final : public WatcherClock {
 public:
  // One-shot timer whose deadline lives under the clock's lock. It keeps a plain pointer to its
  // clock and uses it even in its destructor, so the clock has to outlive its timers.
  class Timer final : public WatcherTimer {
   public:
    Timer(ManualClock* clock, std::function<void()> fn) : clock_(clock), fn_(std::move(fn)) {}
    ~Timer() override { clock_->Drop(this); }
    // Replaces an earlier deadline rather than adding one, which is how a quiet period can be
    // started over. It counts from the manual time, not from real time.
    void Reset(base::Duration d) override {
      std::lock_guard lock(clock_->mu_);
      due_ = clock_->now_ + d;
    }
    void Stop() override {
      std::lock_guard lock(clock_->mu_);
      due_.reset();
    }

   private:
    friend class ManualClock;
    ManualClock* clock_;
    std::function<void()> fn_;
    std::optional<base::Clock::time_point> due_;  // guarded by clock_->mu_
  };

  base::Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::unique_ptr<WatcherTimer> NewTimer(std::function<void()> fn) override {
    auto t = std::make_unique<Timer>(this, std::move(fn));
    std::lock_guard lock(mu_);
    // The list holds plain pointers while the caller owns the timer; ~Timer takes its entry out
    // through Drop, so Advance does not meet a destroyed one.
    timers_.push_back(t.get());
    return t;
  }
  // Moves time forward, firing every timer that falls due on the way, in time order.
  void Advance(base::Duration d) {
    // The end is fixed before any callback runs, so timers re-armed on the way cannot stretch the
    // step.
    base::Clock::time_point end;
    {
      std::lock_guard lock(mu_);
      end = now_ + d;
    }
    // The search starts afresh after each callback, because a callback may re-arm its timer or add
    // another that still falls before the end.
    for (;;) {
      Timer* next = nullptr;
      {
        std::lock_guard lock(mu_);
        for (Timer* t : timers_) {
          // A deadline equal to the end counts as due: one set for 1000 ms stays silent at 999 ms
          // and fires at 1000 ms. On a tie the strict comparison keeps the timer created first.
          if (t->due_ && *t->due_ <= end && (!next || *t->due_ < *next->due_)) next = t;
        }
        if (!next) {
          now_ = end;
          return;
        }
        // The callback sees its own deadline as the current time; max keeps the clock from running
        // backwards if that deadline already lies in the past.
        now_ = std::max(now_, *next->due_);
        // Disarmed before the call, not after, so that a Reset made inside the callback survives.
        next->due_.reset();
      }
      // Called with the lock released, since the callback may call Now, Reset or Stop, which take
      // the same mutex.
      next->fn_();
    }
  }

 private:
  void Drop(Timer* t) {
    std::lock_guard lock(mu_);
    timers_.remove(t);
  }
  std::mutex mu_;
  base::Clock::time_point now_{};
  std::list<Timer*> timers_;
};

// Records what the session store is told, and can be told to fail.
class FakeRecorder final : public SessionFileRecorder {
 public:
  struct Output {
    std::string session_key, root_id, repo_kind, repo_path, repo_name, path, head;
    friend bool operator==(const Output&, const Output&) = default;
  };
  base::Status RecordOutputFileInRepo(const base::Context&, std::string_view session_key,
                                      std::string_view root_id, std::string_view repo_kind,
                                      std::string_view repo_path, std::string_view repo_name,
                                      std::string_view path, std::string_view head) override {
    std::lock_guard lock(mu);
    // Fails before anything is stored, so a test can tell a refused call from a recorded one.
    if (fail) return base::Unexpected(base::NewError("store down"));
    outputs.push_back({std::string(session_key), std::string(root_id), std::string(repo_kind),
                       std::string(repo_path), std::string(repo_name), std::string(path),
                       std::string(head)});
    return {};
  }
  base::Result<bool> RecordRelatedWorktree(const base::Context&, std::string_view session_key,
                                           std::string_view, std::string_view worktree_path,
                                           std::string_view, std::string_view) override {
    std::lock_guard lock(mu);
    if (fail) return base::Unexpected(base::NewError("store down"));
    // True only when the session key is new to the map. A repeated call for the same session
    // answers false and leaves the first path in place, which lets a test see the worktree event
    // being sent once.
    return worktrees.emplace(std::string(session_key), std::string(worktree_path)).second;
  }
  std::vector<Output> Outputs() {
    std::lock_guard lock(mu);
    return outputs;
  }

  std::mutex mu;
  bool fail = false;
  std::vector<Output> outputs;
  std::map<std::string, std::string> worktrees;
};

class WatcherTest : public testutil::ScratchTest {
 protected:
  // Without arguments the watcher has no recorder and no resolver and watches the fixture's
  // project; a test passes only what it wants to replace.
  void Start(std::shared_ptr<SessionFileRecorder> recorder = nullptr,
             WorktreeResolver resolver = nullptr, std::optional<RootInfo> root = std::nullopt) {
    auto notifier = std::make_unique<platform::MemoryNotifier>();
    // The plain pointer is taken before ownership moves into the watcher, and is good only while
    // the watcher keeps the notifier.
    notifier_ = notifier.get();
    clock_ = std::make_shared<ManualClock>();
    auto w = SharedFileWatcher::New(root ? *root : Project(), std::move(recorder),
                                    std::move(resolver), {std::move(notifier), clock_});
    ASSERT_TRUE(w) << w.error().Message();
    watcher_ = std::move(*w);
    watcher_->SetOnFileChangeBatch([this](const FileChangeBatchEvent& b) {
      // The lock is shared with Batches and Related, so a callback running off the test's thread
      // cannot race with a test reading the vectors.
      std::lock_guard lock(mu_);
      batches_.push_back(b);
    });
    watcher_->SetOnRelatedFile([this](const RelatedFileEvent& e) {
      std::lock_guard lock(mu_);
      related_.push_back(e);
    });
  }
  // Delivers one notifier event and waits until the event loop has finished with it.
  void Emit(std::string_view rel, platform::NotifyOps ops) {
    // "." stands for the root itself; other names are resolved below it.
    std::string path = rel == "." ? root_ : At(rel);
    ASSERT_TRUE(notifier_->Emit({path, ops}));
    // WaitHandled is given a running total, so emitted_ must match the number of events sent.
    // Tests that call notifier_->Emit directly wait for 1 and do not mix that with this helper.
    ASSERT_TRUE(watcher_->WaitHandled(++emitted_, 60s)) << "event loop stuck at " << rel;
  }
  std::vector<FileChangeBatchEvent> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<RelatedFileEvent> Related() {
    std::lock_guard lock(mu_);
    return related_;
  }

  // What the callbacks record comes first: members are destroyed in reverse order, and the
  // watcher's Close on destruction still delivers pending changes to them.
  std::mutex mu_;
  std::vector<FileChangeBatchEvent> batches_;
  std::vector<RelatedFileEvent> related_;
  platform::MemoryNotifier* notifier_ = nullptr;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<SharedFileWatcher> watcher_;
  uint64_t emitted_ = 0;
};

using Strings = std::vector<std::string>;

// ---- batching ----

TEST_F(WatcherTest, RepeatedWritesWithinASecondGiveOneEventWithTheLastOperation) {
  Start();
  Put("a.txt", "1");
  Emit("a.txt", kNotifyCreate);
  for (int i = 0; i < 3; ++i) {
    clock_->Advance(200ms);
    Emit("a.txt", kNotifyWrite);
  }
  clock_->Advance(200ms);
  Emit("a.txt", kNotifyWrite | kNotifyChmod);
  // The changes came at 0, 200, 400, 600 and 800 ms. This step reaches 1799 ms, one short of a
  // quiet second after the last change; the next millisecond completes it, still before the
  // two-second cap.
  clock_->Advance(999ms);
  EXPECT_TRUE(Batches().empty());
  clock_->Advance(1ms);
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].root_id, "app");
  EXPECT_EQ(batches[0].paths, Strings{"a.txt"});
  EXPECT_EQ(batches[0].dirs, Strings{"."});
  ASSERT_EQ(batches[0].events.size(), 1u);
  // Five events on one path collapse to one, and the operation is that of the last event, not a
  // union: the earlier CREATE is gone.
  EXPECT_EQ(batches[0].events[0], (FileChangeEvent{"app", "a.txt", "WRITE|CHMOD", false}));
}

TEST_F(WatcherTest, CreatedThenRemovedIsOneRemovalListedAmongTheDirectories) {
  Start();
  Emit("gone.txt", kNotifyCreate);  // no longer on disk when the event is handled
  Emit("gone.txt", kNotifyRemove);
  clock_->Advance(1s);
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].events,
            (std::vector<FileChangeEvent>{{"app", "gone.txt", "REMOVE", false}}));
  // The list holds the parent of the path and also the removed path itself, although nothing marks
  // it as a directory.
  EXPECT_EQ(batches[0].dirs, (Strings{".", "gone.txt"}));
}

TEST_F(WatcherTest, DirectoriesTouchedByABatch) {
  Start();
  Put("a/b/c.txt", "x");
  Emit("a/b/c.txt", kNotifyWrite);
  Emit("top.txt", kNotifyRename);
  clock_->Advance(1s);
  Emit("a/b", kNotifyRemove);
  clock_->Advance(1s);
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].paths, (Strings{"a/b/c.txt", "top.txt"}));
  // A write adds only the parent, here a/b. A rename is treated like a removal and adds the path
  // as well as its parent, so top.txt appears beside ".".
  EXPECT_EQ(batches[0].dirs, (Strings{".", "a/b", "top.txt"}));
  EXPECT_EQ(batches[1].dirs, (Strings{"a", "a/b"}));
}

TEST_F(WatcherTest, NewDirectoryIsReportedAndWatchedFromThenOn) {
  Start();
  // The inner directory exists before the event arrives, so the test can show that the watch does
  // not descend into it.
  ASSERT_TRUE(base::MkdirAll(At("fresh/inner")));
  Emit("fresh", kNotifyCreate);
  clock_->Advance(1s);
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].events, (std::vector<FileChangeEvent>{{"app", "fresh", "CREATE", true}}));
  EXPECT_EQ(batches[0].dirs, (Strings{".", "fresh"}));
  // Only the reported directory joins the root; fresh/inner is left unwatched.
  EXPECT_EQ(notifier_->Watched(), (Strings{root_, At("fresh")}));
}

TEST_F(WatcherTest, IgnoredDirectoriesAndTheMetadataDirectoryAreNeverReported) {
  Start();
  // An ignored name counts at any depth, as src/dist/a.js and a/__pycache__/m.pyc show, not just
  // directly below the root.
  for (std::string rel : {"node_modules/x/y.js", ".git/index", "build/out.o", "src/dist/a.js",
                          ".velnor/file-meta.json", "a/__pycache__/m.pyc"}) {
    Emit(rel, kNotifyWrite);
  }
  Emit("src/ok.ts", kNotifyChmod);  // an attribute change alone is ignored
  Emit("src/ok.ts", kNotifyWrite);
  clock_->Advance(1s);
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].paths, Strings{"src/ok.ts"});
  // An ignored directory is not watched either.
  ASSERT_TRUE(base::MkdirAll(At("node_modules")));
  // The call succeeds without adding a watch, so the count stays at 1, which is the root.
  ASSERT_TRUE(watcher_->WatchDir("node_modules"));
  EXPECT_EQ(watcher_->WatchedDirCount(), 1u);
}

TEST_F(WatcherTest, RootBelowAnIgnoredNameIsReportedNormally) {
  // The root's own path contains "build", a name that is ignored below a root. Only the part after
  // the root may be matched, or nothing in this project would be reported.
  std::string root = paths::Join({tmp_->path(), "build", "app"});
  ASSERT_TRUE(base::MkdirAll(root));
  Start(nullptr, nullptr, NewRootInfo("", "", root));
  ASSERT_TRUE(base::WriteFile(paths::Join({root, "x.txt"}), "x"));
  // Sent to the notifier directly, because Emit resolves names against the fixture's default root
  // and this test uses another.
  ASSERT_TRUE(notifier_->Emit({paths::Join({root, "x.txt"}), kNotifyWrite}));
  ASSERT_TRUE(watcher_->WaitHandled(1, 60s));
  clock_->Advance(1s);
  auto batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].paths, Strings{"x.txt"});
}

TEST_F(WatcherTest, EventsOutsideTheRootAreDropped) {
  Start();
  ASSERT_TRUE(notifier_->Emit({paths::Join({tmp_->path(), "elsewhere.txt"}), kNotifyWrite}));
  ASSERT_TRUE(watcher_->WaitHandled(1, 60s));
  // Five seconds exceed both the quiet second and the two-second cap, so an empty result means the
  // event was dropped and is not merely waiting.
  clock_->Advance(5s);
  EXPECT_TRUE(Batches().empty());
}

// A file written without pause is still reported: the batch goes out two seconds after its
// first change even though no quiet second comes.
TEST_F(WatcherTest, ContinuousChangesAreFlushedTwoSecondsAfterTheFirst) {
  Start();
  Put("log.txt", "x");
  Emit("log.txt", kNotifyWrite);
  for (int i = 0; i < 3; ++i) {
    clock_->Advance(500ms);
    Emit("log.txt", kNotifyWrite);
  }
  EXPECT_TRUE(Batches().empty());  // 1.5 s in, changes every half second
  // The changes came at 0, 500, 1000 and 1500 ms, so the quiet second would end at 2500 ms. At
  // 1999 ms nothing is due yet; the cap at 2000 ms comes first.
  clock_->Advance(499ms);
  EXPECT_TRUE(Batches().empty());
  clock_->Advance(1ms);  // 2 s after the first change
  ASSERT_EQ(Batches().size(), 1u);

  // The changes that go on start the next batch, with its own two seconds.
  for (int i = 0; i < 5; ++i) {
    Emit("log.txt", kNotifyWrite);
    clock_->Advance(500ms);
  }
  // These changes fall at 2000, 2500, 3000, 3500 and 4000 ms. The batch begun at 2000 ms goes out
  // at 4000 ms, just before the fifth change, which opens a third batch that is still pending at
  // 4500 ms.
  EXPECT_EQ(Batches().size(), 2u);
  // A pause of a full second ends a batch early.
  Emit("other.txt", kNotifyRename);
  // The last change was at 4500 ms, so the quiet second ends at 5500 ms, ahead of the third
  // batch's cap at 6000 ms.
  clock_->Advance(1s);
  EXPECT_EQ(Batches().size(), 3u);
}

TEST_F(WatcherTest, PerChangeCallbackAloneIsCalledPerEventInPathOrder) {
  Start();
  // Start installs a batch callback; it is taken away so that only the per-change one is left to
  // receive the events.
  watcher_->SetOnFileChangeBatch(nullptr);
  std::vector<std::string> seen;
  // No lock is needed for this vector: the callback runs inside Advance, on the test's thread.
  watcher_->SetOnFileChange([&](const FileChangeEvent& e) { seen.push_back(e.path); });
  Emit("b.txt", kNotifyRemove);
  Emit("a.txt", kNotifyRemove);
  Emit("c/d.txt", kNotifyRemove);
  clock_->Advance(1s);
  // The events were sent as b, a, c/d and arrive sorted by path, not in order of arrival.
  EXPECT_EQ(seen, (Strings{"a.txt", "b.txt", "c/d.txt"}));
}

// The change is left pending on purpose: the fixture's teardown destroys the watcher, whose Close
// delivers it to the fixture's own vectors, which must still be alive then (AddressSanitizer
// reports a use after destruction otherwise).
TEST_F(WatcherTest, ChangesPendingAtTeardownReachLiveReceivers) {
  Start();
  Put("a.txt", "x");
  Emit("a.txt", kNotifyWrite);
  clock_->Advance(1s);
  ASSERT_EQ(Batches().size(), 1u);
  Emit("b.txt", kNotifyRemove);
  // The second change is handled but no time has passed since, so it is still waiting when the
  // test body ends.
  EXPECT_EQ(Batches().size(), 1u);
}

TEST_F(WatcherTest, CloseDeliversPendingChangesAtOnceAndOnlyOnce) {
  Start();
  Emit("a.txt", kNotifyRemove);
  // No time is advanced before this call, so the batch can only have come from Close itself.
  watcher_->Close();
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_TRUE(notifier_->closed());
  watcher_->Close();
  // Neither the second Close nor a timer armed before the first one may deliver the batch again.
  clock_->Advance(5s);
  EXPECT_EQ(Batches().size(), 1u);
  // A closed watcher watches nothing more and says so quietly.
  ASSERT_TRUE(base::MkdirAll(At("later")));
  EXPECT_TRUE(watcher_->WatchDir("later"));
  EXPECT_EQ(watcher_->WatchedDirCount(), 1u);
}

// ---- watching directories ----

TEST_F(WatcherTest, WatchDirRulesAndTheLimit) {
  Start();
  EXPECT_EQ(watcher_->WatchDir("../x").error().Message(), "path outside root");
  EXPECT_EQ(watcher_->WatchDir("/abs").error().Message(), "absolute path not allowed");
  EXPECT_TRUE(base::IsNotExist(watcher_->WatchDir("missing").error()));
  Put("file.txt", "x");
  // A plain file is accepted without an error but gets no watch, so the count still covers just
  // the root.
  EXPECT_TRUE(watcher_->WatchDir("file.txt"));
  EXPECT_EQ(watcher_->WatchedDirCount(), 1u);

  notifier_->FailAdds(base::NewError("no more watches"));
  ASSERT_TRUE(base::MkdirAll(At("d0")));
  EXPECT_EQ(watcher_->WatchDir("d0").error().Message(), "no more watches");
  // An empty error switches the failure off. The loop below then watches d0 normally, so a failed
  // add must not leave an entry behind.
  notifier_->FailAdds(base::Error());

  // The root already takes one place, so of these kMaxWatchedDirs + 5 directories the last six
  // find no room. WatchDir still reports success for them, and neither count goes past the limit.
  for (size_t i = 0; i < kMaxWatchedDirs + 5; ++i) {
    std::string rel = "d" + std::to_string(i);
    ASSERT_TRUE(base::MkdirAll(At(rel)));
    ASSERT_TRUE(watcher_->WatchDir(rel)) << rel;
  }
  EXPECT_EQ(watcher_->WatchedDirCount(), kMaxWatchedDirs);
  EXPECT_EQ(notifier_->Watched().size(), kMaxWatchedDirs);
}

TEST_F(WatcherTest, MissingRootFailsConstruction) {
  RootInfo gone = NewRootInfo("", "", paths::Join({tmp_->path(), "gone"}));
  auto notifier = std::make_unique<platform::MemoryNotifier>();
  platform::MemoryNotifier* n = notifier.get();
  auto w = SharedFileWatcher::New(gone, nullptr, nullptr, {std::move(notifier), nullptr});
  ASSERT_FALSE(w);
  // The error keeps its "does not exist" kind, so a caller can tell a missing root from other
  // failures.
  EXPECT_TRUE(base::IsNotExist(w.error())) << w.error().Message();
  (void)n;
}

TEST_F(WatcherTest, SessionRegistration) {
  Start();
  watcher_->RegisterSession("s1");
  watcher_->RegisterSession("s1");
  watcher_->RegisterSession("s2");
  // Registrations form a set and are not counted: s1 was added twice, yet a single unregister
  // below removes it. Unregistering an unknown session changes nothing.
  EXPECT_EQ(watcher_->SessionCount(), 2u);
  watcher_->UnregisterSession("s1");
  watcher_->UnregisterSession("nobody");
  EXPECT_EQ(watcher_->SessionCount(), 1u);
}

// ---- crediting written files ----

TEST_F(WatcherTest, AnnouncedWriteIsCreditedOnceToAPlainRoot) {
  auto recorder = std::make_shared<FakeRecorder>();
  Start(recorder);
  ASSERT_TRUE(base::MkdirAll(At("src")));
  // Only src exists on disk at this point; new/deep is still to be made, so the search for a
  // directory to watch has to climb two levels.
  watcher_->RecordPendingWrite("s1", "src/new/deep/a.ts");
  // The nearest existing directory of the announced file is watched.
  EXPECT_EQ(notifier_->Watched(), (Strings{root_, At("src")}));

  // The absolute form announces the same file as the relative one: the event and the credit below
  // both use src/a.ts.
  watcher_->RecordPendingWrite("s1", At("src/a.ts"));
  Put("src/a.ts", "x");
  Emit("src/a.ts", kNotifyRemove);  // a removal never consumes an announcement
  EXPECT_TRUE(recorder->Outputs().empty());
  Emit("src/a.ts", kNotifyCreate);
  Emit("src/a.ts", kNotifyWrite);  // consumed: not credited again
  ASSERT_EQ(recorder->Outputs().size(), 1u);
  // Without a resolver the root counts as a "plain" repository: its own path and name are
  // recorded, and the head stays empty.
  EXPECT_EQ(recorder->Outputs()[0],
            (FakeRecorder::Output{"s1", "app", "plain", root_, "app", "src/a.ts", ""}));
  EXPECT_EQ(Related(), (std::vector<RelatedFileEvent>{{"app", "s1", "src/a.ts", std::nullopt}}));
  // The credit also leaves a provenance entry in the project's file metadata, just one although
  // two further events followed the announcement.
  auto meta = Project().GetFileMeta("src/a.ts");
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->size(), 1u);
  EXPECT_EQ((*meta)[0].source_session, "s1");
  EXPECT_EQ((*meta)[0].created_by, "agent");
}

TEST_F(WatcherTest, LaterAnnouncementWinsAndUnregisteringDropsIt) {
  auto recorder = std::make_shared<FakeRecorder>();
  Start(recorder);
  Put("a.txt", "x");
  Put("b.txt", "x");
  watcher_->RegisterSession("s1");
  watcher_->RecordPendingWrite("s1", "a.txt");
  // The second announcement of a.txt replaces the first, so s2 gets the credit. It was never
  // registered, which shows that announcing does not depend on registration.
  watcher_->RecordPendingWrite("s2", "a.txt");
  watcher_->RecordPendingWrite("s1", "b.txt");
  // Drops what s1 had announced, so the write to b.txt below finds nothing to credit.
  watcher_->UnregisterSession("s1");
  Emit("b.txt", kNotifyWrite);
  Emit("a.txt", kNotifyWrite);
  auto outputs = recorder->Outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].session_key, "s2");
  EXPECT_EQ(outputs[0].path, "a.txt");
}

TEST_F(WatcherTest, PathsThatAreNeverCredited) {
  auto recorder = std::make_shared<FakeRecorder>();
  Start(recorder);
  // Metadata files, the root itself, blank names and paths outside the root are all refused. So is
  // .velnorish, which only begins like the metadata directory's name.
  for (std::string p : {".velnor/x.json", ".", "", "../outside.txt", "/etc/passwd", ".velnorish"}) {
    watcher_->RecordSessionFile("s1", p);
  }
  // A good path is not enough: with an empty session key there is nobody to credit.
  watcher_->RecordSessionFile("", "a.txt");
  EXPECT_TRUE(recorder->Outputs().empty());
  EXPECT_TRUE(Related().empty());
}

TEST_F(WatcherTest, RecorderFailureWritesNoProvenanceAndSendsNoEvent) {
  auto recorder = std::make_shared<FakeRecorder>();
  // The resolver does find a checkout here, so the missing event and metadata come from the
  // recorder's failure and not from a failed match.
  recorder->fail = true;
  Start(recorder, [&](const base::Context&, const RootInfo&, std::string_view) {
    return std::optional<RelatedWorktreeMatch>({root_, "main", "abc", true});
  });
  watcher_->RecordSessionFile("s1", "a.txt");
  EXPECT_TRUE(Related().empty());
  EXPECT_TRUE(Project().GetFileMeta("a.txt")->empty());
}

TEST_F(WatcherTest, GitCheckoutsOfTheRootAndOfAWorktreeBelowIt) {
  auto recorder = std::make_shared<FakeRecorder>();
  std::string wt = At("wt");
  // The root is a checkout of its own; wt/ below it is another worktree.
  Start(recorder, [&](const base::Context&, const RootInfo&, std::string_view p) {
    std::string abs = watcher_internal::AbsoluteRelatedFilePath(root_, p);
    // The narrower checkout is tested first, since a path below wt lies within the root as well.
    if (watcher_internal::IsPathWithin(abs, wt)) {
      // The head carries blanks and a newline on purpose; the recorder is expected to get plain
      // "def".
      return std::optional<RelatedWorktreeMatch>({wt, "feature", " def\n", false});
    }
    return std::optional<RelatedWorktreeMatch>({root_, "main", "abc", true});
  });

  watcher_->RecordSessionFile("s1", "src/a.ts");
  watcher_->RecordSessionFile("s1", "src/b.ts");
  auto related = Related();
  // Two files give three events: the worktree is announced once, before the first file, and the
  // second file adds only its own event.
  ASSERT_EQ(related.size(), 3u);
  EXPECT_EQ(related[0],
            (RelatedFileEvent{"app", "s1", "", RelatedWorktreeMatch{root_, "main", "abc", true}}));
  EXPECT_EQ(related[1], (RelatedFileEvent{"app", "s1", "src/a.ts", std::nullopt}));
  EXPECT_EQ(related[2], (RelatedFileEvent{"app", "s1", "src/b.ts", std::nullopt}));
  auto outputs = recorder->Outputs();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0],
            (FakeRecorder::Output{"s1", "app", "git", root_, "app", "src/a.ts", "abc"}));
  EXPECT_EQ(Project().GetFileMeta("src/a.ts")->size(), 1u);

  watcher_->RecordSessionFile("s2", "wt/lib/c.go");
  related = Related();
  ASSERT_EQ(related.size(), 5u);
  EXPECT_EQ(related[3].related_worktree->path, wt);
  // The path is relative to the checkout that holds the file: wt/lib/c.go below the root becomes
  // lib/c.go.
  EXPECT_EQ(related[4], (RelatedFileEvent{"app", "s2", "lib/c.go", std::nullopt}));
  outputs = recorder->Outputs();
  EXPECT_EQ(outputs.back(),
            (FakeRecorder::Output{"s2", "app", "git", wt, "wt", "lib/c.go", "def"}));
  // A file of another checkout gets no provenance entry in the root.
  EXPECT_TRUE(Project().GetFileMeta("wt/lib/c.go")->empty());
  // Both spellings are checked, the one seen from the root and the one seen from the worktree.
  EXPECT_TRUE(Project().GetFileMeta("lib/c.go")->empty());
}

TEST_F(WatcherTest, ResolverMatchThatDoesNotHoldTheFileFallsBackToThePlainRoot) {
  auto recorder = std::make_shared<FakeRecorder>();
  Start(recorder, [&](const base::Context&, const RootInfo&, std::string_view) {
    // This path does not contain the root's a.txt, so using the match would credit the file to an
    // unrelated checkout.
    return std::optional<RelatedWorktreeMatch>({"/somewhere/else", "", "h", false});
  });
  watcher_->RecordSessionFile("s1", "a.txt");
  auto outputs = recorder->Outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].repo_kind, "plain");
}

TEST(WatcherEventJson, Keys) {
  FileChangeBatchEvent b{"r", {"a"}, {"."}, {{"r", "a", "WRITE", false}}};
  EXPECT_EQ(base::json::Write(ToJson(b)),
            R"({"root_id":"r","paths":["a"],"dirs":["."],"events":[{"root_id":"r","path":"a",)"
            R"("op":"WRITE","is_dir":false}]})");
  // The worktree's keys are capitalised while the outer ones are in snake case; the exact text is
  // compared, so key order counts too.
  RelatedFileEvent e{"r", "k", "", RelatedWorktreeMatch{"/w", "main", "abc", true}};
  EXPECT_EQ(base::json::Write(ToJson(e)),
            R"({"root_id":"r","session_key":"k","path":"","related_worktree":{"Path":"/w",)"
            R"("Branch":"main","Head":"abc","Current":true}})");
  e.related_worktree.reset();
  // An event without a worktree leaves the key out altogether; it is not written as null.
  EXPECT_EQ(base::json::Write(ToJson(e)), R"({"root_id":"r","session_key":"k","path":""})");
}

// ---- path helpers ----

TEST(WatcherPaths, ParentDir) {
  // Backslashes count as separators, slashes at either end are ignored, and a path with no parent
  // left gives ".".
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c.txt", "a/b"}, {"c.txt", "."},     {"", "."},    {".", "."},
      {"/a/b/", "a"},       {"a\\b\\c", "a/b"}, {"///", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(watcher_internal::ParentDir(in), want) << in;
}

TEST(WatcherPaths, RelatedPathRules) {
  using namespace watcher_internal;
  EXPECT_TRUE(IsPathWithin("/a/b", "/a"));
  EXPECT_TRUE(IsPathWithin("/a", "/a/"));
  // The match must end at a separator: /ab shares the letters of /a but is not inside it.
  EXPECT_FALSE(IsPathWithin("/ab", "/a"));
  EXPECT_EQ(RelativePathInside("/r", "/r/x/y"), "x/y");
  // A relative path is taken as already relative to the root, while the root itself, an outside
  // path and a blank root give no result.
  EXPECT_EQ(RelativePathInside("/r", "x/y"), "x/y");
  EXPECT_FALSE(RelativePathInside("/r", "/r"));
  EXPECT_FALSE(RelativePathInside("/r", "/other"));
  EXPECT_FALSE(RelativePathInside(" ", "/r/x"));
  EXPECT_FALSE(ValidRelatedPath(".."));
  EXPECT_FALSE(ValidRelatedPath(" . "));
  EXPECT_FALSE(ValidRelatedPath(".velnor/a"));
  // The metadata name is refused only as the first part of the path; deeper down it is an ordinary
  // name.
  EXPECT_TRUE(ValidRelatedPath("src/.velnor"));
  EXPECT_TRUE(SameCleanPath(" /a/b/ ", "/a/./b"));
  EXPECT_FALSE(SameCleanPath("/a/B", "/a/b"));
  // Trimmed, joined and cleaned: " x/../y " becomes x/../y and then /r/y. An absolute path skips
  // the join, and an empty one stays empty instead of naming the root.
  EXPECT_EQ(AbsoluteRelatedFilePath("/r", " x/../y "), "/r/y");
  EXPECT_EQ(AbsoluteRelatedFilePath("/r", "/abs//z"), "/abs/z");
  EXPECT_EQ(AbsoluteRelatedFilePath("/r", ""), "");
}

// ---- the platform's notifier ----

TEST_F(WatcherTest, RealNotifierDeliversABatch) {
  // No manual clock here, so the batch arrives after real time has passed, on a thread other than
  // the test's.
  auto w = NewSharedFileWatcher(Project(), nullptr, nullptr);
  ASSERT_TRUE(w) << w.error().Message();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FileChangeBatchEvent> got;
  (*w)->SetOnFileChangeBatch([&](const FileChangeBatchEvent& b) {
    std::lock_guard lock(mu);
    got.push_back(b);
    cv.notify_all();
  });
  Put("hello.txt", "hi");
  ASSERT_TRUE(base::MkdirAll(At("node_modules")));
  std::unique_lock lock(mu);
  // The minute is only an upper bound. The predicate looks through all batches so far, so a
  // notification sent before the wait began is not missed.
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] {
    for (const auto& b : got) {
      if (std::find(b.paths.begin(), b.paths.end(), "hello.txt") != b.paths.end()) return true;
    }
    return false;
  }));
  for (const auto& b : got) {
    EXPECT_EQ(std::find(b.paths.begin(), b.paths.end(), "node_modules"), b.paths.end());
  }
  // Close may still deliver a pending batch, and the callback locks mu, so holding it here could
  // block. Closing explicitly also ends the callbacks before got, cv and mu go, as w is declared
  // first and destroyed last.
  lock.unlock();
  (*w)->Close();
}

}  // namespace
}  // namespace velnor::fs
