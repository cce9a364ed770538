// Session lists, search, reads and lifecycle over real session stores in temporary roots, with
// scripted agent sessions behind the real pool where a turn runs.
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/testing/testing.h"
#include "server/internal/config/environment.h"
#include "server/internal/gitview/testing/testing.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"

namespace velnor::usecase {
namespace {

using agent::testing::Gate;
using testing::ScriptedTurn;

// Pads the minute to two digits, so At(5) is 10:05 and At(12) is 10:12. The minute has to stay
// within 0 to 59 for the text to parse.
base::Time At(int minute) {
  return *base::ParseTime("2026-12-01T10:" + std::string(minute < 10 ? "0" : "") +
                          std::to_string(minute) + ":00Z");
}

// Records the order in which sessions are released by deletion.
class RecordingRegistry : public testing::MultiRootRegistry {
 public:
  using MultiRootRegistry::MultiRootRegistry;
  // DeleteSession calls this right after a session is gone from the store, which makes the order
  // of calls the order of deletion.
  void ReleaseFileWatcher(const std::string&, const std::string& key) override {
    std::lock_guard lock(mu_);
    released_.push_back(key);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding mu_.
  std::vector<std::string> released() {
    std::lock_guard lock(mu_);
    return released_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> released_;
};

// Every test starts with one root, "proj", and its store. Further roots come from AddRoot,
// sessions from Make, and an agent pool exists only after MakePool. Services are made from
// registry_, so changes made directly through a store are visible to them.
class SessionRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-sessions-");
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
    home_ = base::paths::Join({tmp_->path(), "home"});
    state_ = base::paths::Join({tmp_->path(), "state"});
    ASSERT_TRUE(base::MkdirAll(home_).has_value());
    // MakeRoot builds on home_ and state_, so both have to be set before this call.
    auto [root, store] = MakeRoot("proj");
    store_ = store;
    registry_ = std::make_unique<RecordingRegistry>(root, store);
  }

  // Runs before the members are destroyed, so agent sessions are closed while the script book,
  // runtimes and registry still exist.
  void TearDown() override {
    if (pool_) pool_->CloseAll();
  }

  // Builds the directory, root and store and remembers the clock, but registers nothing; SetUp and
  // AddRoot decide where the store goes.
  std::pair<fs::RootInfo, std::shared_ptr<session::Manager>> MakeRoot(const std::string& id) {
    std::string dir = base::paths::Join({tmp_->path(), id});
    EXPECT_TRUE(base::MkdirAll(dir).has_value());
    fs::RootInfo root = fs::NewRootInfo(id, id + " name", dir);
    root.home_dir = home_;
    // Each store gets a clock the test moves, so update times are exact.
    auto clock = std::make_shared<base::Time>(At(0));
    // The map and the store's callback share this one object, which is how Make moves the time
    // that the store reads.
    clocks_[id] = clock;
    auto store = session::NewManager(root, config::Environment(state_, home_),
                                     {session::Manager::WithClock([clock] { return *clock; })});
    return {root, store};
  }

  void AddRoot(const std::string& id) {
    auto [root, store] = MakeRoot(id);
    stores_[id] = store;
    registry_->Add(root, store);
  }

  // "proj" is kept apart in store_. Another root must have been added first, as at() throws for an
  // unknown id.
  session::Manager& Store(const std::string& root) {
    return root == "proj" ? *store_ : *stores_.at(root);
  }

  // A session created at the given minute.
  std::string Make(const std::string& key, int minute, const std::string& parent = "",
                   const std::string& root = "proj", const std::string& name = "") {
    *clocks_.at(root) = At(minute);
    auto s = Store(root).Create(ctx_, {.key = key,
                                       .type = "chat",
                                       .parent_session_key = parent,
                                       .agent = "claude",
                                       .name = name});
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return key;
  }

  // Needed only where a turn runs, and to be called before the first message. Each agent session
  // opened through the pool becomes a scripted one that takes its turns from the shared book_.
  void MakePool() {
    auto maker = [this](const agent::testing::FakeOpenRequest& r) {
      return std::make_shared<testing::ScriptedSession>("claude", r.key, r.serial, book_, "m");
    };
    runtimes_.claude->opener.SetMaker(maker);
    agent::Config cfg;
    cfg.agents = {agent::Definition{.name = "claude", .command = "claude-bin"}};
    pool_ = std::make_unique<agent::Pool>(cfg, runtimes_.Make());
    // The registry gets a plain pointer; pool_ remains the owner.
    registry_->pool = pool_.get();
  }

  // Keeps order and repeats, since listings are checked for both.
  static std::vector<std::string> Keys(const std::vector<session::SessionPtr>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s->key);
    return out;
  }

  // A fresh Service for each call shows that nothing a test relies on is kept in the service
  // itself.
  Service Svc() { return Service(registry_.get()); }

  base::Context ctx_ = base::Background();
  std::optional<base::TempDir> tmp_;
  std::string home_, state_;
  std::map<std::string, std::shared_ptr<base::Time>> clocks_;
  std::shared_ptr<session::Manager> store_;
  std::map<std::string, std::shared_ptr<session::Manager>> stores_;
  std::unique_ptr<RecordingRegistry> registry_;
  agent::testing::FakeRuntimes runtimes_;
  std::shared_ptr<testing::ScriptBook> book_ = std::make_shared<testing::ScriptBook>();
  std::unique_ptr<agent::Pool> pool_;
};

TEST_F(SessionRecordsTest, ListPagesCountsPinsAndChildren) {
  Make("a", 1);
  Make("b", 2);
  Make("c", 3);
  Make("c1", 4, "c");
  Make("c2", 5, "c");
  // The oldest session is the pinned one, so it falls outside a page of the two newest and must
  // arrive through the pinned list instead.
  ASSERT_TRUE(store_->SetPinned(ctx_, "a", true).has_value());

  auto page = Svc().ListSessions(ctx_, {.root_id = "proj", .limit = 2, .top_level_only = true});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(Keys(page->sessions), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(page->total_count, 3);  // the limit does not count
  EXPECT_EQ(Keys(page->pinned_sessions), (std::vector<std::string>{"a"}));
  EXPECT_EQ(page->pinned_keys, (std::vector<std::string>{"a"}));

  // A page before a time counts only what lies before it; pinned sessions come whole.
  page = Svc().ListSessions(ctx_, {.root_id = "proj", .before_time = At(2), .limit = 1});
  ASSERT_TRUE(page.has_value());
  // "b" was made at minute 2 exactly and is missing, so the bound itself is excluded. "a" shows
  // that a pinned session can also be part of the ordinary page.
  EXPECT_EQ(Keys(page->sessions), (std::vector<std::string>{"a"}));
  EXPECT_EQ(page->total_count, 1);
  EXPECT_EQ(page->pinned_keys, (std::vector<std::string>{"a"}));

  // Without the top-level filter a child is listed on its own and after its parent.
  page = Svc().ListSessions(ctx_, {.root_id = "proj", .limit = 3, .include_children = true});
  ASSERT_TRUE(page.has_value());
  // The limit of 3 picks c2, c1 and c; then c brings its two children along, which makes five
  // entries. The total of 5 below counts the stored sessions, not these entries.
  EXPECT_EQ(Keys(page->sessions), (std::vector<std::string>{"c2", "c1", "c", "c2", "c1"}));
  EXPECT_EQ(page->total_count, 5);

  // The blanks around the key show that it is trimmed before the lookup.
  auto children = Svc().ListChildSessions(ctx_, {.root_id = "proj", .parent_session_key = " c "});
  ASSERT_TRUE(children.has_value());
  EXPECT_EQ(Keys(children->sessions), (std::vector<std::string>{"c2", "c1"}));
  EXPECT_TRUE(children->pinned_sessions.empty());
  EXPECT_EQ(Svc().ListChildSessions(ctx_, {.root_id = "proj"}).error().Message(),
            "parent_session_key required");
  EXPECT_TRUE(
      Svc().ListSessions(ctx_, {.root_id = "nope"}).error().Message().contains("root not found"));
  EXPECT_EQ(Service(nullptr).ListSessions(ctx_, {}).error().Message(), "services not configured");
}

TEST_F(SessionRecordsTest, MultiRootListGroupsNewestRootFirst) {
  AddRoot("other");
  AddRoot("kids");  // only a child session: no group
  AddRoot("empty");
  Make("p1", 1);
  Make("p2", 2);
  Make("p2c", 3, "p2");
  Make("o1", 5, "", "other");
  // Its parent does not exist, yet naming one is enough not to be top-level. At minute 9 it is the
  // newest session of the test, so a group for "kids" would stand first if one were made.
  Make("orphan", 9, "missing-parent", "kids");

  auto groups = Svc().ListMultiRootSessions(ctx_, 0);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].root_id, "other");
  EXPECT_EQ((*groups)[0].root_name, "other name");
  // Minute 5 beats the newest session of "proj", made at minute 3, and so this group comes first.
  EXPECT_EQ((*groups)[0].latest_session_time, At(5));
  EXPECT_EQ((*groups)[1].root_id, "proj");
  EXPECT_EQ(Keys((*groups)[1].sessions), (std::vector<std::string>{"p2", "p2c", "p1"}));
  // Counts p1 and p2; the child p2c is listed but not counted.
  EXPECT_EQ((*groups)[1].total_count, 2);

  groups = Svc().ListMultiRootSessions(ctx_, 1);
  ASSERT_TRUE(groups.has_value());
  // The limit of 1 applies to top-level sessions: p1 drops out while p2 keeps its child.
  EXPECT_EQ(Keys((*groups)[1].sessions), (std::vector<std::string>{"p2", "p2c"}));
}

TEST_F(SessionRecordsTest, SearchAcrossRootsRanksNameBeforeContent) {
  AddRoot("other");
  // Made earliest on purpose: if it still ranks first, the match in the name has outweighed the
  // later times of the content matches.
  Make("n1", 1, "", "proj", "deploy notes");
  Make("u1", 2, "", "other");
  ASSERT_TRUE(Store("other")
                  .AddExchangeForAgent(ctx_, "u1", {.role = "user", .content = "please deploy"})
                  .has_value());
  Make("u2", 2, "", "proj");
  ASSERT_TRUE(store_->AddExchangeForAgent(ctx_, "u2", {.role = "user", .content = "please deploy"})
                  .has_value());

  auto one = Svc().SearchSessions(ctx_, "proj", "deploy", 0, false);
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  // The two hits are n1 and u2. The matching session u1 in "other" must not appear, and the limit
  // of 0 must not cut the result to nothing.
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[0].root_id, "proj");

  auto all = Svc().SearchSessions(ctx_, "", "deploy", 100, true);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].hit.key, "n1");
  EXPECT_EQ((*all)[0].hit.match_type, "name");
  ASSERT_EQ((*all)[1].hit.match_type, "user");
  ASSERT_EQ((*all)[2].hit.match_type, "user");
  // The order by root id settles only a full tie, so it is checked only if score and time really
  // are equal. Both sessions were made at minute 2 on their stores' own clocks.
  if ((*all)[1].hit.match_score == (*all)[2].hit.match_score &&
      (*all)[1].hit.updated_at == (*all)[2].hit.updated_at) {
    EXPECT_EQ((*all)[1].root_id, "other");  // then by root id
  }
  auto short_query = Svc().SearchSessions(ctx_, "", "d", 0, true);
  ASSERT_TRUE(short_query.has_value());
  // A query of one letter is answered with an empty list, not an error.
  EXPECT_TRUE(short_query->empty());
}

TEST_F(SessionRecordsTest, GetSessionGivesDeltaOrWholeHistoryByRevision) {
  Make("s", 1);
  // Gives "m1" to "m8" with the roles alternating from "user", so the odd sequence numbers are the
  // user's and 7 is the user's last.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(store_
                    ->AddExchangeForAgent(ctx_, "s",
                                          {.role = i % 2 ? "agent" : "user",
                                           .content = "m" + std::to_string(i + 1),
                                           .agent = "claude"})
                    .has_value());
  }
  // The client holds 1 to 5 and names the current revision 0, so 6, 7 and 8 are enough.
  auto delta = Svc().GetSession(ctx_, "proj", "s", 5, 0);
  ASSERT_TRUE(delta.has_value()) << delta.error().Message();
  ASSERT_EQ((*delta)->exchanges.size(), 3u);
  EXPECT_EQ((*delta)->exchanges[0].seq, 6);

  // The history was cut and restored since the client read it: the revision moved.
  session::Exchange last_user = (*store_->Get(ctx_, "s"))->exchanges[6];
  ASSERT_TRUE(store_->ReplaceHistoryBefore(ctx_, "s", std::nullopt, last_user).has_value());
  auto stale = Svc().GetSession(ctx_, "proj", "s", 5, 0);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ((*stale)->history_revision, 1);
  EXPECT_EQ((*stale)->exchanges.size(), 6u);  // all of them
  // Same position, but now with the right revision: of the six exchanges just the sixth is new.
  auto current = Svc().GetSession(ctx_, "proj", "s", 5, 1);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ((*current)->exchanges.size(), 1u);

  auto log = Svc().GetSessionLogPath(ctx_, "proj", "s");
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE(log->path.ends_with("/.velnor/sessions/s.jsonl")) << log->path;
  // No turn has run, so there is no binding to an agent session; the path is returned all the
  // same.
  EXPECT_EQ(log->agent_session_id, "");
  // No pool: the stored window.
  auto window = Svc().GetSessionContextWindow(ctx_, "proj", "s");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->total_tokens, 0);
  EXPECT_EQ(Svc().GetSessionContextWindow(ctx_, "proj", " ").error().Message(),
            "session key required");
  auto call = Svc().GetSessionToolCall(ctx_, "proj", "s", "nope");
  ASSERT_FALSE(call.has_value());
  EXPECT_TRUE(base::Is(call.error(), base::kErrNotExist));
}

TEST_F(SessionRecordsTest, RenameDetachAndPin) {
  Make("p", 1);
  Make("c", 2, "p");
  EXPECT_EQ(Svc().RenameSession(ctx_, "proj", "c", "  ").error().Message(),
            "session name required");
  auto renamed = Svc().RenameSession(ctx_, "proj", "c", " Better ");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ((*renamed)->name, "Better");
  auto detached = Svc().DetachSession(ctx_, "proj", "c");
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ((*detached)->parent_session_key, "");
  auto pinned = Svc().PinSession(ctx_, "proj", "c", true);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE((*pinned)->pinned_at.has_value());
  // No key is given here, and creation still has to succeed.
  auto created = Svc().CreateSession(ctx_, {.root_id = "proj", .type = "command", .shell = "bash"});
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)->type, "command");
}

TEST_F(SessionRecordsTest, DeleteCascadesChildrenFirstOrKeepsThem) {
  Make("S", 1);
  Make("B", 2, "S");
  // Siblings are expected in the order of the store's list, newest first, which puts A with its
  // subtree before B although B was made earlier.
  Make("A", 3, "S");  // updated more recently than B
  Make("G", 4, "A");
  Make("other", 5);

  // These two refused calls must not release anything; the released list checked at the end starts
  // with "K" and so proves it.
  EXPECT_EQ(Svc().DeleteSession(ctx_, "proj", "missing", false).error().Message(),
            "session not found");
  EXPECT_EQ(Svc().DeleteSession(ctx_, "proj", " ", false).error().Message(),
            "session key required");

  // Keeping children: the one session goes, its children become top-level.
  Make("K", 6);
  Make("K1", 7, "K");
  ASSERT_TRUE(Svc().DeleteSession(ctx_, "proj", "K", true).has_value());
  // K1 must outlive its parent and no longer name it.
  EXPECT_EQ((*store_->Get(ctx_, "K1"))->parent_session_key, "");
  EXPECT_FALSE(store_->Get(ctx_, "K").has_value());

  ASSERT_TRUE(Svc().DeleteSession(ctx_, "proj", "S", false).has_value());
  // "K" is from the earlier call that kept its child. The cascade from S then gives G before A,
  // followed by B and finally S itself.
  EXPECT_EQ(registry_->released(), (std::vector<std::string>{"K", "G", "A", "B", "S"}));
  auto metas = store_->ListMetas(ctx_);
  ASSERT_TRUE(metas.has_value());
  EXPECT_EQ(Keys(*metas), (std::vector<std::string>{"K1", "other"}));
}

TEST_F(SessionRecordsTest, DeleteWaitsForTheCancelledTurnToFinishStoring) {
  MakePool();
  Make("S", 1);
  Make("A", 2, "S");
  Make("G", 3, "A");
  auto started = std::make_shared<Gate>();
  // Queued before the turn starts, so the scripted session finds it when the message arrives. The
  // turn writes a part of its reply, reports that it is running and then blocks until it is
  // cancelled.
  book_->Push([&](ScriptedTurn& t) -> base::Status {
    t.Chunk("partial");
    started->Open();
    base::Error e = t.WaitCancel();
    // The turn takes its time to wind down; deletion must not overtake its writes.
    (void)base::SleepFor(base::Background(), std::chrono::milliseconds(200));
    // Ends with the cancel error, yet SendMessage is expected to report success further down: a
    // cancelled turn is not a failed call.
    return base::Unexpected(e);
  });
  base::Status turn_status;
  // SendMessage returns only when the turn is over, so it needs a thread of its own while this one
  // deletes.
  std::thread turn([&] {
    SendMessageInput in;
    in.root_id = "proj";
    in.key = "G";
    in.agent = "claude";
    in.content = "long job";
    turn_status = Svc().SendMessage(base::Background(), in);
  });
  // Deleting before the turn is really running would test nothing, as there would be no writes to
  // wait for.
  ASSERT_TRUE(started->Wait());
  // The turn belongs to G, two levels below S, so the deletion has to find and cancel it through
  // the cascade.
  auto st = Svc().DeleteSession(ctx_, "proj", "S", false);
  // The thread writes turn_status, so it may be read only after this join.
  turn.join();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(turn_status.has_value()) << turn_status.error().Message();
  for (const char* key : {"S", "A", "G"}) {
    EXPECT_FALSE(store_->Get(ctx_, key).has_value()) << key;
    // The record and the log file are checked separately, since a late write by the turn could
    // bring back the file alone.
    EXPECT_FALSE(*base::Exists(store_->ExchangeLogAbsolutePath(key))) << key;
  }
  // A fresh store sees no trace either.
  auto fresh = session::NewManager(store_->Root(), config::Environment(state_, home_));
  // A new manager starts without the first one's memory and so answers from what is on disk.
  auto metas = fresh->ListMetas(ctx_);
  ASSERT_TRUE(metas.has_value());
  EXPECT_TRUE(metas->empty());
}

TEST_F(SessionRecordsTest, DeleteGivesUpWhenTheCallersContextEnds) {
  Make("S", 1);
  // A turn that holds the send lock and never lets go.
  std::unique_lock held(*registry_->Turns()->SendLock("S"));
  // The caller's own deadline replaces the default wait, so the deletion gives up after 50 ms,
  // about ten pauses of 5 ms.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(50));
  auto st = Svc().DeleteSession(ctx, "proj", "S", false);
  cancel();
  ASSERT_FALSE(st.has_value());
  // The error is wrapped in a message naming the session, and the deadline must still be
  // recognisable inside it.
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceeded)) << st.error().Message();
  // The lock is taken before anything is deleted, so giving up leaves S whole. The read uses ctx_
  // because ctx has ended.
  EXPECT_TRUE(store_->Get(ctx_, "S").has_value());
}

// Uses the git fixture because resolving a worktree needs a real repository. Inside this class
// At(...) gives a path below the fixture's directory, not the time made by the function of the
// same name above.
class TaskWorktreeFilesTest : public gitview::testing::GitTest {};

TEST_F(TaskWorktreeFilesTest, RootFormIsAnsweredByTheWorktreeAndRemovedWithIt) {
  const base::Context ctx = base::Background();
  const std::string root_dir = At("proj");
  InitRepo(root_dir);
  // A repository of its own inside the root's task worktree directory stands in for the task's
  // worktree.
  const std::string worktree = At("proj/.worktree/task-7");
  // The returned head is kept, to be compared with the one filled into the reply.
  const std::string head = InitRepo(worktree);
  for (const char* d : {"home", "state"}) ASSERT_TRUE(base::MkdirAll(At(d)).has_value());
  fs::RootInfo root = fs::NewRootInfo("proj", "proj", root_dir);
  root.home_dir = At("home");
  auto store = session::NewManager(root, config::Environment(At("state"), At("home")));
  testing::FakeRegistry registry(root, store);
  ASSERT_TRUE(store->Create(ctx, {.key = "s", .type = "chat"}).has_value());
  // Recorded in root form, with the root as its repository. The padded root id and the absent head
  // are deliberate: the reply should show the id trimmed and the head taken from the worktree.
  ASSERT_TRUE(store
                  ->AddRelatedFile(ctx, "s",
                                   {.root_id = " proj ",
                                    .repo_path = root_dir,
                                    .repo_kind = "git",
                                    .path = ".worktree/task-7/src/a.go",
                                    .relation = "output"})
                  .has_value());

  Service svc(&registry);
  auto files = svc.GetSessionRelatedFiles(ctx, "proj", "s");
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  ASSERT_EQ(files->size(), 1u);
  const session::RelatedFile& f = (*files)[0];
  EXPECT_EQ(f.root_id, "proj");
  EXPECT_EQ(f.repo_kind, "git");
  // The path is split in two: ".worktree/task-7" moves into the repository path and "src/a.go"
  // remains as the file's path within it.
  EXPECT_EQ(f.repo_path, worktree);
  EXPECT_EQ(f.repo_name, "task-7");
  EXPECT_EQ(f.path, "src/a.go");
  EXPECT_EQ(f.head, head);
  // The stored record keeps its root form.
  EXPECT_EQ((*store->Get(ctx, "s"))->related_files.at(0).path, ".worktree/task-7/src/a.go");

  // Removing the repository form removes the root form too.
  ASSERT_TRUE(
      svc.RemoveSessionRelatedFile(ctx, "proj", "s", "src/a.go", "", worktree, "git").has_value());
  // The store held only the root form, so the first removal had nothing to match; the second, with
  // the path rebuilt as ".worktree/task-7/src/a.go", emptied the list.
  EXPECT_TRUE((*store->Get(ctx, "s"))->related_files.empty());
}

}  // namespace
}  // namespace velnor::usecase
