/*
 * Exercises AppContext on real directories and a real root registry in a scratch tree, with fakes
 * for the scheduler, the task board and the session importer. The fixture builds the tree and the
 * registry, NewContext wires them into a context, and AddRoot puts roots straight into the
 * registry, so the context meets them at lookup time. Watchers get a clock whose timers do not
 * fire, which makes closing the moment their batched changes come out. The scheduler fake gathers
 * calls until Take empties it, so a test reads it after each step it wants to judge.
 */
#include "server/internal/api/app_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "server/internal/agent/pool.h"
#include "server/internal/fs/registry.h"
#include "server/internal/scheduled/scheduled.h"

namespace velnor::api {
namespace {

namespace paths = base::paths;

// Timers that never fire: a watcher's changes stay pending until its Close delivers them.
class StoppedTimer final : public fs::WatcherTimer {
 public:
  // Arming is a no-op, so a watcher that batches changes behind this timer waits without end and a
  // test decides when delivery happens.
  void Reset(base::Duration) override {}
  void Stop() override {}
};
class StoppedClock final : public fs::WatcherClock {
 public:
  // Time stands at the clock's epoch, so an interval measured with this clock is zero.
  base::Clock::time_point Now() override { return base::Clock::time_point{}; }
  // The callback is dropped here instead of stored, so nothing can run it later, whatever the
  // watcher does with the timer it gets.
  std::unique_ptr<fs::WatcherTimer> NewTimer(std::function<void()>) override {
    return std::make_unique<StoppedTimer>();
  }
};

// Records each call as one text, "reload <id>" or "remove <id>", so that a single vector
// comparison checks the kind, the root and the order of the calls.
class FakeScheduler final : public scheduled::Service {
 public:
  base::Status ReloadRoot(const std::string& root_id) override {
    std::lock_guard lock(mu);
    calls.push_back("reload " + root_id);
    // The call is recorded before the failure is returned, so a failed reload still shows up in
    // Take.
    if (fail_reload) return base::Unexpected(base::NewError("cron broken"));
    return {};
  }
  void RemoveRoot(const std::string& root_id) override {
    std::lock_guard lock(mu);
    calls.push_back("remove " + root_id);
  }
  // Hands over the calls so far and leaves the list empty, so the next Take shows only what came
  // after this one.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  // Guards calls: a root removed from a watcher's callback can reach the scheduler on that
  // watcher's thread, while the test reads on its own.
  std::mutex mu;
  std::vector<std::string> calls;
  // Tests write this without taking the lock, so set it only while no other thread is using the
  // scheduler.
  bool fail_reload = false;
};

class FakeKanban final : public kanban::Service {
 public:
  base::Result<kanban::TaskDetail> UpdateTaskAuxFlags(const base::Context&, const std::string&,
                                                      const std::string&, const std::string&,
                                                      const kanban::TaskAuxFlagsPatch&) override {
    return kanban::TaskDetail{};
  }
  base::Result<std::vector<std::string>> DeleteSessionGroups(
      const base::Context&, const std::string& root_id,
      const std::vector<std::string>& keys) override {
    // Builds one key per input in input order, with the root in front: root "r" and key "s1" give
    // "r/s1-task". The text shows that both arguments reached the board.
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(root_id + "/" + k + "-task");
    return out;
  }
  void Schedule(const std::string&) override {}
  kanban::TemplateStore* Templates() override { return nullptr; }
};

// Both operations fail on purpose. The importer test compares pointers and counts constructions,
// so it needs an object with an identity and no working import.
class FakeImporter final : public agent::types::ExternalSessionImporter {
 public:
  base::Result<agent::types::ImportedExternalSession> ImportExternalSession(
      const base::Context&, const agent::types::ImportExternalSessionInput&) override {
    return base::Unexpected(base::NewError("not here"));
  }
  base::Result<agent::types::ListExternalSessionsResult> ListExternalSessions(
      const base::Context&, const agent::types::ListExternalSessionsInput&) override {
    return base::Unexpected(base::NewError("not here"));
  }
};

std::string ErrText(const base::Error& e) { return e.Message(); }

class AppContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::TempDir::Create("velnor-appctx-");
    ASSERT_TRUE(tmp);
    tmp_.emplace(std::move(*tmp));
    // Links in the scratch path are resolved because the tests compare paths as text. Where the
    // temporary directory is itself reached through a link, as /tmp is on macOS, an unresolved
    // base_ could differ from the path the context reports.
    auto real = paths::EvalSymlinks(tmp_->path());
    ASSERT_TRUE(real);
    base_ = *real;
    ASSERT_TRUE(base::MkdirAll(base_ + "/state"));
    ASSERT_TRUE(base::MkdirAll(base_ + "/home"));
    env_.emplace(base_ + "/state", base_ + "/home");
    // No registry file exists at this point. A test that wants stored entries writes the file
    // itself and then calls Load.
    dirs_ = std::make_unique<fs::Registry>(base_ + "/state/registry.json", base_ + "/home");
  }

  // The context receives plain pointers to the fixture's registry and scheduler, so it must not
  // outlive the fixture. Tests keep it in a local variable, which is destroyed before the
  // fixture's members.
  std::unique_ptr<AppContext> NewContext(AppContextOptions opts = {}, bool with_registry = true) {
    AppServices s;
    // A null registry is how a test reaches the "registry not configured" answers.
    s.dirs = with_registry ? dirs_.get() : nullptr;
    s.scheduled = &sched_;
    // A factory given by the test wins over the stopped clock. The flag is read at this call, so
    // changing it later has no effect on a context already made.
    if (!opts.new_file_watcher && stopped_clock_) {
      opts.new_file_watcher = [](fs::RootInfo root, std::shared_ptr<fs::SessionFileRecorder> rec,
                                 fs::WorktreeResolver resolver) {
        // Only the clock is replaced; root, recorder and resolver pass through, so the watcher
        // still reacts to real file system events.
        fs::WatcherOptions wo;
        wo.clock = std::make_shared<StoppedClock>();
        return fs::SharedFileWatcher::New(std::move(root), std::move(rec), std::move(resolver),
                                          std::move(wo));
      };
    }
    return std::make_unique<AppContext>(*env_, s, std::move(opts));
  }

  // A directory under the scratch tree registered as a root; returns its id.
  std::string AddRoot(const std::string& name) {
    std::string dir = base_ + "/" + name;
    EXPECT_TRUE(base::MkdirAll(dir));
    // Registers behind the context's back, so the scheduler fake sees no "reload" for roots added
    // this way.
    fs::UpsertResult r = dirs_->UpsertWithMetaLocation(dir, "project");
    // EXPECT instead of ASSERT, since a fatal gtest assertion can be used only in a function that
    // returns void.
    EXPECT_TRUE(r.status);
    return r.root.id;
  }

  // Made in SetUp, where a failure can be asserted. Declared first, it is destroyed last, after
  // the registry whose file lies inside it.
  std::optional<base::TempDir> tmp_;
  std::string base_;
  std::optional<config::Environment> env_;
  std::unique_ptr<fs::Registry> dirs_;
  FakeScheduler sched_;
  bool stopped_clock_ = true;
};

TEST_F(AppContextTest, RootLookupErrors) {
  auto ctx = NewContext();
  // The root is registered after the context was made, so the lookups below depend on the context
  // asking the registry at call time.
  std::string id = AddRoot("app");
  auto none = NewContext({}, /*with_registry=*/false);
  struct Case {
    AppContext* app;
    std::string id;
    std::string want;
  } cases[] = {
      {ctx.get(), "", "root id required"},
      {ctx.get(), "nope", "root not found"},
      {ctx.get(), " " + id, "root not found"},  // ids are not trimmed
      {none.get(), id, "registry not configured"},
  };
  for (const Case& c : cases) {
    auto r = c.app->GetRoot(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(ErrText(r.error()), c.want) << c.id;
  }
  // Listing has no error to return, so a missing registry looks like an empty one here, while the
  // calls below report it.
  EXPECT_TRUE(none->ListRoots().empty());
  EXPECT_EQ(ErrText(none->UpsertRoot(base_).error()), "registry not configured");
  EXPECT_EQ(ErrText(none->RemoveRoot(base_).error()), "registry not configured");
  EXPECT_EQ(ErrText(none->RenameRoot(id, "x", base_).error()), "registry not configured");

  // The unpadded id resolves, so the failure of " " + id in the table is due to the blank alone.
  auto root = ctx->GetRoot(id);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->root_path, base_ + "/app");
}

TEST_F(AppContextTest, VanishedRootsAreRemovedEverywhere) {
  auto ctx = NewContext();
  std::string gone = AddRoot("gone");
  std::string file = AddRoot("file");
  std::string kept = AddRoot("kept");
  // Asking for a store and a watcher first gives the context per-root state that the removal must
  // let go of.
  auto store = ctx->GetSessionManager(gone);
  ASSERT_TRUE(store);
  auto w = ctx->GetFileWatcher(gone, *store);
  ASSERT_TRUE(w);
  // Discards what the set-up may have recorded, so the comparison below sees the removal alone.
  sched_.Take();

  ASSERT_TRUE(base::RemoveAll(base_ + "/gone"));
  // A root whose path now names a file counts as missing too.
  ASSERT_TRUE(base::RemoveAll(base_ + "/file"));
  ASSERT_TRUE(base::WriteFile(base_ + "/file", "x"));

  base::CaptureLogs(true);
  // The lookup has a side effect: on finding the directory missing it drops the root from the
  // registry and tells the scheduler, as the next checks show.
  auto r = ctx->GetRootContext(gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrText(r.error()), "root not found");
  EXPECT_FALSE(dirs_->Get(gone));
  // Only "gone" appears, because nothing has looked up "file" yet.
  EXPECT_EQ(sched_.Take(), std::vector<std::string>{"remove " + gone});

  // Listing sweeps as well: of the two roots still registered, "file" is removed on the way and
  // "kept" is returned.
  std::vector<fs::RootInfo> listed = ctx->ListRoots();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, kept);
  EXPECT_FALSE(dirs_->Get(file));
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  EXPECT_NE(logs.find("[registry] remove.missing_root root=" + gone + " path=" + base_ + "/gone"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("[registry] remove.missing_root root=" + file), std::string::npos) << logs;

  // The released watcher is closed: a new context made for a new root of that name gets a new
  // watcher.
  ASSERT_TRUE(base::MkdirAll(base_ + "/gone"));
  AddRoot("gone");
  auto store2 = ctx->GetSessionManager(gone);
  ASSERT_TRUE(store2);
  // The test still holds the old store, so its address cannot be reused. Different pointers
  // therefore prove a new object; the same holds for the two watchers below.
  EXPECT_NE(store2->get(), store->get());
  auto w2 = ctx->GetFileWatcher(gone, *store2);
  ASSERT_TRUE(w2);
  EXPECT_NE(w2->get(), w->get());
}

TEST_F(AppContextTest, BlankRootPathStaysRegisteredAndIsNeverFound) {
  // The entry is written by hand with a root path of two blanks, which AddRoot could not produce.
  ASSERT_TRUE(base::WriteFile(
      base_ + "/state/registry.json",
      R"({"dirs":[{"id":"blank","name":"blank","root_path":"  ","created_at":"2026-01-01T00:00:00Z",)"
      R"("updated_at":"2026-01-01T00:00:00Z"}],"order":["blank"]})"));
  // The registry object was built before the file existed, so the entry becomes visible only
  // through this call.
  ASSERT_TRUE(dirs_->Load());
  auto ctx = NewContext();
  base::CaptureLogs(true);
  // The first lookup tries to remove the entry and fails. The second must meet the same entry and
  // give the same answer.
  for (int i = 0; i < 2; ++i) {
    auto r = ctx->GetRoot("blank");
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrText(r.error()), "root not found");
  }
  EXPECT_TRUE(ctx->ListRoots().empty());
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  EXPECT_TRUE(dirs_->Get("blank"));
  // Three blanks follow "path=": two are the root path itself and one separates the fields.
  EXPECT_NE(logs.find("[registry] remove.missing_root.error root=blank path=   err="),
            std::string::npos)
      << logs;
}

TEST_F(AppContextTest, ConcurrentLookupsShareOneContext) {
  auto ctx = NewContext();
  std::string id = AddRoot("app");
  constexpr int kThreads = 8;
  // Holds the threads until eight have arrived, so that their first lookups overlap and compete to
  // create the context.
  std::latch start(kThreads);
  std::vector<RootContext*> got(kThreads);
  std::vector<session::Manager*> stores(kThreads);
  {
    // A jthread joins in its destructor, so the end of this block waits for the threads and the
    // vectors can be read afterwards without a lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own slot, so the vectors need no lock.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto rc = ctx->GetRootContext(id);
        auto st = ctx->GetSessionManager(id);
        got[i] = rc ? rc->get() : nullptr;
        stores[i] = st ? st->get() : nullptr;
      });
    }
  }
  // Eight nulls would also make a set of size one. With this check, a size of one means that eight
  // valid and equal pointers came back.
  EXPECT_NE(got[0], nullptr);
  EXPECT_EQ(std::set<RootContext*>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(std::set<session::Manager*>(stores.begin(), stores.end()).size(), 1u);
}

TEST_F(AppContextTest, WatcherLivesWhileSessionsUseIt) {
  auto ctx = NewContext();
  std::string id = AddRoot("app");
  auto store = ctx->GetSessionManager(id);
  ASSERT_TRUE(store);
  // Made directly and not through the context, which gives a second store object for the same
  // root.
  auto other = session::NewManager(*dirs_->Get(id), *env_);
  auto w = ctx->GetFileWatcher(id, *store);
  ASSERT_TRUE(w);
  // A second store is not compared with the first.
  auto again = ctx->GetFileWatcher(id, other);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), w->get());

  (*w)->RegisterSession("a");
  (*w)->RegisterSession("b");
  ctx->ReleaseFileWatcher(id, "a");
  // Session "b" is still counted, so the first release must leave the watcher in place.
  EXPECT_EQ(ctx->GetFileWatcher(id, *store)->get(), w->get());
  // The last session leaves here, so the context closes the watcher and forgets it.
  ctx->ReleaseFileWatcher(id, "b");
  // The session-registering form hands out the watcher with the session already counted.
  auto fresh = ctx->GetFileWatcherForSession(id, *store, "c");
  ASSERT_TRUE(fresh);
  // The test still holds the old watcher, so a different pointer cannot be a reused address.
  EXPECT_NE(fresh->get(), w->get());
  EXPECT_EQ((*fresh)->SessionCount(), 1u);
  ctx->ReleaseFileWatcher(id, "c");
  EXPECT_NE(ctx->GetFileWatcher(id, *store)->get(), fresh->get());

  // Releasing for a root that vanished removes the root and does nothing more.
  ASSERT_TRUE(base::RemoveAll(base_ + "/app"));
  ctx->ReleaseFileWatcher(id, "c");
  EXPECT_FALSE(dirs_->Get(id));
}

// A GetFileWatcher that runs after the releasing session left, and registers its own session,
// must get a watcher that stays open: the release decides on the count and the clearing at once.
TEST_F(AppContextTest, ReleaseKeepsAWatcherHandedOutMeanwhile) {
  auto ctx = NewContext();
  std::string id = AddRoot("app");
  // Made before the watcher starts, so that only a WatchDir watches it (a directory made
  // later is watched by the watcher's own loop as soon as it sees it).
  ASSERT_TRUE(base::MkdirAll(base_ + "/app/sub"));
  auto store = ctx->GetSessionManager(id);
  ASSERT_TRUE(store);
  auto w = ctx->GetFileWatcher(id, *store);
  ASSERT_TRUE(w);
  (*w)->RegisterSession("a");

  std::shared_ptr<fs::SharedFileWatcher> handed;
  // The hook runs inside ReleaseFileWatcher, after the session is gone and before the context
  // decides about closing. The race is thus played out in a fixed order, with no second thread.
  ctx->SetReleaseHookForTest([&] {
    // The count has just reached zero.
    EXPECT_EQ((*w)->SessionCount(), 0u);
    auto got = ctx->GetFileWatcher(id, *store);
    // A failed ASSERT leaves only the lambda. The test body goes on with handed still null, and
    // the pointer comparison below catches that.
    ASSERT_TRUE(got);
    handed = *got;
    handed->RegisterSession("b");
  });
  ctx->ReleaseFileWatcher(id, "a");
  // The hook would register "b" again at a later release, and it refers to locals of this test, so
  // it is cleared once it has done its work.
  ctx->SetReleaseHookForTest(nullptr);

  ASSERT_EQ(handed.get(), w->get());
  EXPECT_EQ(ctx->GetFileWatcher(id, *store)->get(), w->get());
  // Still open: it watches directories it is asked to.
  size_t before = handed->WatchedDirCount();
  ASSERT_TRUE(handed->WatchDir("sub"));
  // The count matters as well as the status: it grows by one only if the directory was really
  // added to an open watcher.
  EXPECT_EQ(handed->WatchedDirCount(), before + 1);
}

// Closing a watcher delivers its pending changes on the closing thread; listeners that take the
// context's lock must not find it held.
TEST_F(AppContextTest, ClosingDeliversPendingChangesOutsideTheLock) {
  auto ctx = NewContext();
  std::string id = AddRoot("app");
  std::vector<std::string> seen;
  std::thread::id listener_thread;
  auto listener = [&](const fs::FileChangeBatchEvent& ev) {
    // If the closing thread still held the lock, this lookup would wait for its own thread and the
    // test would hang.
    auto root = ctx->GetRoot(id);  // takes the context's lock
    seen.push_back(root ? ev.root_id + ":" + ev.paths.at(0) : "lookup failed");
    listener_thread = std::this_thread::get_id();
  };
  ctx->AddFileChangeBatchListener(listener);
  ctx->AddFileChangeBatchListener(listener);  // registered twice: called twice
  // A null listener must be accepted and skipped: the delivery below still yields two entries and
  // does not crash.
  ctx->AddFileChangeBatchListener(nullptr);

  auto store = ctx->GetSessionManager(id);
  ASSERT_TRUE(store);
  auto w = ctx->GetFileWatcher(id, *store);
  ASSERT_TRUE(w);
  (*w)->RegisterSession("s");
  // Read before the write, so that waiting for handled + 1 waits for an event that comes after
  // this point.
  uint64_t handled = (*w)->HandledEvents();
  ASSERT_TRUE(base::WriteFile(base_ + "/app/a.txt", "x"));
  ASSERT_TRUE((*w)->WaitHandled(handled + 1, std::chrono::seconds(10)));
  ASSERT_TRUE(seen.empty());  // the stopped clock keeps the batch pending

  // The last session leaves, so the watcher closes and delivers before this call returns. That is
  // why seen can be read right away without a lock.
  ctx->ReleaseFileWatcher(id, "s");
  EXPECT_EQ(seen, (std::vector<std::string>{id + ":a.txt", id + ":a.txt"}));
  EXPECT_EQ(listener_thread, std::this_thread::get_id());
}

// A listener that removes the root runs on the watcher's own event-loop thread, which the
// watcher's Close and destructor join: the context closes and drops it on another thread.
TEST_F(AppContextTest, RootRemovedFromACallbackIsClosedElsewhere) {
  auto ctx = NewContext();
  std::string id = AddRoot("app");
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> removed;
  ctx->AddRelatedFileListener([&](const fs::RelatedFileEvent& ev) {
    auto r = ctx->RemoveRoot(base_ + "/app");
    // Taken only after RemoveRoot returns, so the removal does not run under the test's own mutex.
    std::lock_guard lock(mu);
    // An error's text goes into the same variable, so a failed removal also ends the wait and
    // shows up in the comparison.
    removed = r ? ev.path : ErrText(r.error());
    cv.notify_all();
  });
  auto store = ctx->GetSessionManager(id);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Create(base::Background(), {.key = "s", .type = "chat"}));
  {
    auto w = ctx->GetFileWatcher(id, *store);
    ASSERT_TRUE(w);
    (*w)->RegisterSession("s");
    (*w)->RecordPendingWrite("s", "out.txt");
  }  // the context holds the only reference now
  ASSERT_TRUE(base::WriteFile(base_ + "/app/out.txt", "x"));
  {
    std::unique_lock lock(mu);
    // The predicate covers a callback that finishes before the wait begins; a bare wait would miss
    // that notification.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return removed.has_value(); }));
    EXPECT_EQ(*removed, "out.txt");
  }
  // The listener refers to mu, cv and removed, which are destroyed before ctx because they are
  // declared after it. Waiting for the close on the other thread also completes the removal before
  // the test ends.
  ctx->WaitDeferredClosesForTest();
  EXPECT_FALSE(dirs_->Get(id));
}

TEST_F(AppContextTest, UpsertRemoveAndRenameKeepTheSchedulerInStep) {
  auto ctx = NewContext();
  ASSERT_TRUE(base::MkdirAll(base_ + "/proj"));
  auto up = ctx->UpsertRoot(base_ + "/proj");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->id, "proj");
  EXPECT_EQ(dirs_->Get("proj")->meta_location, "project");
  EXPECT_EQ(sched_.Take(), std::vector<std::string>{"reload proj"});

  auto old_store = ctx->GetSessionManager("proj");
  ASSERT_TRUE(old_store);
  // The test moves the directory itself; RenameRoot is then told the new name and the path where
  // the directory now lies.
  ASSERT_TRUE(base::Rename(base_ + "/proj", base_ + "/proj2"));
  // From here on reloads fail. The rename must succeed all the same and leave the failure in the
  // log.
  sched_.fail_reload = true;
  base::CaptureLogs(true);
  auto renamed = ctx->RenameRoot("proj", "proj2", base_ + "/proj2");
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  ASSERT_TRUE(renamed) << ErrText(renamed.error());
  EXPECT_EQ(renamed->id, "proj2");
  // The order counts: the old id leaves the scheduler before the new one is loaded.
  EXPECT_EQ(sched_.Take(), (std::vector<std::string>{"remove proj", "reload proj2"}));
  EXPECT_NE(logs.find("[scheduled-agent] reload.error root=proj2 err=cron broken"),
            std::string::npos)
      << logs;
  auto new_store = ctx->GetSessionManager("proj2");
  ASSERT_TRUE(new_store);
  // The old store is tied to the former path, so the renamed root needs a new one; old_store is
  // still held, which rules out a reused address.
  EXPECT_NE(new_store->get(), old_store->get());
  EXPECT_EQ((*new_store)->Root().root_path, base_ + "/proj2");
  EXPECT_FALSE(ctx->GetRoot("proj"));

  auto gone = ctx->RemoveRoot(base_ + "/proj2");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->id, "proj2");
  EXPECT_EQ(sched_.Take(), std::vector<std::string>{"remove proj2"});
  // Removing an unknown path is an error and must not reach the scheduler.
  auto again = ctx->RemoveRoot(base_ + "/proj2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(sched_.Take().empty());
}

TEST_F(AppContextTest, ImportersAreMadeOncePerTrimmedName) {
  agent::Config cfg;
  cfg.agents.push_back({.name = "codex", .protocol = "codex-sdk"});
  agent::Pool pool(cfg, agent::Runtimes{});
  std::atomic<int> made = 0;
  AppContextOptions opts;
  opts.importers.codex = [&](const std::string&) -> agent::ImporterPtr {
    // Counts constructions, so the test can tell a cached importer from a second one.
    ++made;
    return std::make_shared<FakeImporter>();
  };
  AppServices s;
  // Passed as a plain pointer. The pool is declared before the context and so outlives it.
  s.agents = &pool;
  AppContext ctx(*env_, s, std::move(opts));

  // The blanks are trimmed before the name is used as a key, so this call and the next one share a
  // single importer and made stays at 1.
  auto a = ctx.GetExternalSessionImporter(" codex ");
  ASSERT_TRUE(a) << ErrText(a.error());
  auto b = ctx.GetExternalSessionImporter("codex");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(made.load(), 1);
  // Trimming is the only leniency: case counts, and the message repeats the name as given.
  EXPECT_EQ(ErrText(ctx.GetExternalSessionImporter("Codex").error()),
            "agent not configured: Codex");
  EXPECT_EQ(ErrText(ctx.GetExternalSessionImporter("  ").error()), "agent required");

  // With no services at all, the missing pool is reported before the agent's name can matter.
  AppContext bare(*env_, {});
  EXPECT_EQ(ErrText(bare.GetExternalSessionImporter("codex").error()), "agent pool not configured");
  pool.CloseAll();
}

TEST_F(AppContextTest, LazilyMadeObjectsAndTheTaskBoard) {
  auto ctx = NewContext();
  StreamHub* hub = ctx->GetSessionStreamHub();
  EXPECT_NE(hub, nullptr);
  // The hub is made on first use and kept, so a second call returns the same pointer.
  EXPECT_EQ(ctx->GetSessionStreamHub(), hub);
  EXPECT_EQ(ctx->GetCandidateRegistry(), nullptr);

  EXPECT_EQ(ErrText(ctx->GetKanbanService().error()), "kanban service not configured");
  EXPECT_EQ(ErrText(ctx->DeleteSessionTaskGroups(base::Background(), "r", {"s"}).error()),
            "kanban service not configured");
  FakeKanban board;
  // The board is set after construction, so the context must read the pointer at each call; the
  // two errors above came from the same context.
  ctx->SetKanbanService(&board);
  auto svc = ctx->GetKanbanService();
  ASSERT_TRUE(svc);
  EXPECT_EQ(*svc, &board);
  auto keys = ctx->DeleteSessionTaskGroups(base::Background(), "r", {"s1", "s2"});
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"r/s1-task", "r/s2-task"}));

  // The use cases find the optional capabilities on the registry.
  usecase::Registry* reg = ctx.get();
  // These capabilities are found by a cast at run time. If AppContext stopped deriving from one of
  // them, the cast would still compile and yield null, which is what these three checks guard
  // against.
  EXPECT_NE(dynamic_cast<usecase::RootMetaLocationUpserter*>(reg), nullptr);
  EXPECT_NE(dynamic_cast<usecase::RootResourceReleaser*>(reg), nullptr);
  EXPECT_NE(dynamic_cast<usecase::SessionTaskGroupDeleter*>(reg), nullptr);
}

}  // namespace
}  // namespace velnor::api
