// The owner of the sessions' turns: every entry's turn runs through Run, so that each ends the
// same way (its ending decided by who asked for a cancel, its notification by the same rule)
// and the session's next queued message starts after it, whichever entry ran it.
#include "server/internal/api/stream/session_turns.h"

#include <set>

#include "lib/base/log.h"
#include "server/internal/agent/pool.h"
#include "server/internal/session/manager.h"

namespace velnor::api {

namespace {
const base::Error kErrNoChat = base::NewError("chat use cases not configured");

// The owner's table, the one the chat use cases then reach through their registry.
std::shared_ptr<usecase::TurnTable> AttachedTable(usecase::Service* chat) {
  // The table the registry returns is the one kept: over a registry that already has a table, that
  // is the earlier one, so a second owner shares its locks and running turns.
  auto table = std::make_shared<usecase::TurnTable>();
  if (chat == nullptr || chat->registry() == nullptr) return table;
  return chat->registry()->AttachTurns(std::move(table));
}

}  // namespace

// Chat() runs here during initialization and reads chat_ and live_, so both must stay declared
// before table_ in the class.
SessionTurns::SessionTurns(StreamHub* hub, LiveContext* live, usecase::Service* chat)
    : hub_(hub),
      live_(live),
      chat_(chat),
      table_(AttachedTable(Chat())),
      runner_(hub, live, chat) {}

// Closed explicitly while every member is still alive, because the turns' threads use the lock,
// the key table and the runner until they end.
SessionTurns::~SessionTurns() { threads_.Close(); }

// Asked anew on each call, so a service given at construction wins and otherwise the live
// context's current one is used; null when there is neither.
usecase::Service* SessionTurns::Chat() const {
  if (chat_ != nullptr) return chat_;
  return live_ != nullptr ? live_->Chat() : nullptr;
}

bool SessionTurns::Submit(SessionTurn turn) {
  // A command session skips the queue: its turn starts at once even when another is running.
  if (turn.session_type != "command") {
    // The entry copies the turn's fields, since the turn itself is still needed when the message
    // is not queued.
    QueuedUserMessage q{.id = turn.request_id, .message = turn.user, .client_ctx = turn.client_ctx};
    auto r =
        hub_->ReserveOrQueueSessionMessage(turn.root_id, turn.key, turn.session_name, std::move(q));
    if (r.queued) {
      hub_->BroadcastSessionQueueUpdated(turn.root_id, turn.key, r.queue);
      return true;
    }
  }
  // Thawed before the start, so that even a turn that ends at once finds the waiting messages free
  // to follow it.
  UnfreezeQueue(turn.root_id, turn.key);
  Start(std::move(turn));
  return false;
}

void SessionTurns::Start(SessionTurn turn) {
  const std::string key = turn.key;
  auto release = [this, key] { ReleaseJob(key); };
  {
    // Held from now, so that the session counts as busy before the thread runs.
    std::lock_guard lock(mu_);
    // Run counts a job of its own on top of this one. For a single message jobs goes 1 here, 2
    // inside Run, 1 when Run returns and 0 at the release.
    ++keys_[key].jobs;
  }
  const bool started = threads_.Go([this, release, turn = std::move(turn)]() mutable {
    agent::Pool* pool = live_ != nullptr ? live_->AgentPool() : nullptr;
    // The turn hangs on the pool's context and not on a caller's, so it goes on after the request
    // that submitted it has returned.
    auto [ctx, cancel] = base::WithCancel(pool != nullptr ? pool->Context() : base::Background());
    turn.entry = SessionTurn::Entry::kMessage;
    (void)Run(ctx, std::move(turn));
    cancel();
    release();
  });
  // Without a thread nobody would call the release inside it, and the job counted above would keep
  // the session busy for good.
  if (!started) release();
}

TurnResult SessionTurns::Run(const base::Context& ctx, SessionTurn turn) {
  const std::string root_id = turn.root_id;
  const std::string key = turn.key;
  {
    std::lock_guard lock(mu_);
    KeyState& k = keys_[key];
    ++k.jobs;
    // Only the first of overlapping turns resets the state; a second one, taking running from 1 to
    // 2, must not wipe a cancel already asked for.
    if (k.running++ == 0) {
      k.cancel_by = TurnCanceller::kNone;
      k.root_id = root_id;
      k.since = base::Time::Now();
    }
  }
  // The runner gets a function and not a value, because who cancelled is only known once the turn
  // is ending. The lock is free here, as CancellerOf takes it.
  TurnResult r = runner_.Run(ctx, std::move(turn), [&] { return CancellerOf(key, ctx); });
  {
    std::lock_guard lock(mu_);
    KeyState& k = keys_[key];
    if (--k.running == 0) k.cancel_by = TurnCanceller::kNone;
  }
  // The next turn takes its job before this one is released, so jobs doesn't touch 0 between them
  // and Running has no idle gap to report.
  StartNextQueued(root_id, key);
  ReleaseJob(key);
  return r;
}

base::Status SessionTurns::RunSlashCommand(const base::Context& ctx,
                                           usecase::RunTransientSlashCommandInput in) {
  usecase::Service* chat = Chat();
  if (chat == nullptr) return base::Unexpected(kErrNoChat);
  const std::string root_id = in.root_id;
  const std::string key = in.key;
  {
    std::lock_guard lock(mu_);
    KeyState& k = keys_[key];
    // Only jobs makes the command count as busy. As running is left alone, ListReplying skips it
    // and MarkCanceller records nothing for it.
    ++k.jobs;
    ++k.commands;
  }
  base::Status st = chat->RunTransientSlashCommand(ctx, std::move(in));
  {
    std::lock_guard lock(mu_);
    --keys_[key].commands;
  }
  StartNextQueued(root_id, key);
  ReleaseJob(key);
  return st;
}

TurnCanceller SessionTurns::CancellerOf(const std::string& key, const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    // A recorded ask wins over an ended context: if the user cancels and the service then stops,
    // the answer is still kUser.
    if (it != keys_.end() && it->second.cancel_by != TurnCanceller::kNone) {
      return it->second.cancel_by;
    }
  }
  // Stop must therefore be called before the contexts are cancelled, or the cut is told as
  // kService.
  if (ctx.Done()) return stopping_.load() ? TurnCanceller::kServiceStop : TurnCanceller::kService;
  return TurnCanceller::kNone;
}

void SessionTurns::MarkCanceller(const std::string& key, TurnCanceller by) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  // The first to ask is who stopped it.
  if (it != keys_.end() && it->second.running > 0 && it->second.cancel_by == TurnCanceller::kNone) {
    it->second.cancel_by = by;
  }
}

void SessionTurns::ReleaseJob(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  // Each job counted needs exactly one release. While a job is held the entry stays, which lets
  // Run and RunSlashCommand find their counts again afterwards.
  if (it != keys_.end() && --it->second.jobs == 0 && it->second.running == 0) keys_.erase(it);
}

base::Status SessionTurns::Cancel(const base::Context& ctx, const std::string& root_id,
                                  const std::string& key, TurnCanceller by) {
  // Marked before the ask, since the turn may end before the call returns and would then find no
  // canceller.
  MarkCanceller(key, by);
  usecase::Service* chat = Chat();
  if (chat == nullptr) return base::Unexpected(kErrNoChat);
  return chat->CancelSessionTurn(ctx, root_id, key);
}

bool SessionTurns::Running(const std::string& root_id, const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    if (it != keys_.end() && (it->second.jobs > 0 || it->second.running > 0)) return true;
  }
  // A turn that no entry ran here: a child session's.
  if (hub_->IsSessionReplying(key)) return true;
  // Last come the turns that the chat use cases registered in the shared table themselves.
  return table_->Active(root_id, key);
}

bool SessionTurns::BeginEdit(const std::string& root_id, const std::string& key) {
  if (!hub_->BeginSessionEdit(key)) return false;
  hub_->BroadcastSessionQueueUpdated(root_id, key, hub_->GetQueueSnapshot(key).queue);
  return true;
}

base::Status SessionTurns::InterruptForEdit(const std::string& root_id, const std::string& key) {
  MarkCanceller(key, TurnCanceller::kEdit);
  usecase::Service* chat = Chat();
  if (chat == nullptr) return base::Unexpected(kErrNoChat);
  return chat->InterruptSessionForEdit(root_id, key);
}

void SessionTurns::FinishEdit(const std::string& key, std::optional<SessionTurn> next) {
  // The hub is told first whether a turn follows. That turn then goes straight to Start, not
  // through Submit, which could queue it.
  hub_->FinishSessionEdit(key, next.has_value());
  if (next) Start(std::move(*next));
}

void SessionTurns::StartNextQueued(const std::string& root_id, const std::string& key) {
  if (root_id.empty() || key.empty()) return;
  auto popped = hub_->PopQueuedSessionMessage(key, "");
  if (!popped.message) return;
  hub_->BroadcastSessionQueueUpdated(root_id, key, popped.queue);
  // These defaults stand when the store or the session can't be read: the message still runs, as a
  // chat turn without a name.
  SessionTurn turn{.root_id = root_id, .key = key, .session_type = "chat"};
  if (live_ != nullptr) {
    if (auto store = live_->GetSessionManager(root_id); store && *store) {
      if (auto s = (*store)->Get(base::Background(), key)) {
        turn.session_type = (*s)->type;
        turn.session_name = (*s)->name;
        turn.shell = (*s)->shell;
        turn.runtime_root_path = SessionRuntimeRootPath(s->get());
      }
    }
  }
  turn.request_id = popped.message->id;
  turn.user = popped.message->message;
  turn.client_ctx = popped.message->client_ctx;
  turn.queued = true;
  // Submit would offer the message just taken from the queue to the queue again.
  Start(std::move(turn));
}

bool SessionTurns::FreezeQueue(const std::string& root_id, const std::string& key) {
  auto [queue, frozen] = hub_->FreezeQueuedSessionMessages(key);
  if (frozen) hub_->BroadcastSessionQueueUpdated(root_id, key, queue);
  return frozen;
}

void SessionTurns::UnfreezeQueue(const std::string& root_id, const std::string& key) {
  if (auto [queue, changed] = hub_->UnfreezeQueuedSessionMessages(key); changed) {
    hub_->BroadcastSessionQueueUpdated(root_id, key, queue);
  }
}

void SessionTurns::RemoveQueued(const std::string& root_id, const std::string& key,
                                const std::string& id) {
  // Sent whether or not the id was found, unlike a freeze or a promotion, which is sent only when
  // it changed something.
  hub_->BroadcastSessionQueueUpdated(root_id, key, hub_->RemoveQueuedSessionMessage(key, id));
}

void SessionTurns::UpdateQueued(const std::string& root_id, const std::string& key,
                                const std::string& id, const std::string& content) {
  hub_->BroadcastSessionQueueUpdated(root_id, key,
                                     hub_->UpdateQueuedSessionMessage(key, id, content));
}

bool SessionTurns::PromoteQueued(const std::string& root_id, const std::string& key,
                                 const std::string& id) {
  auto [queue, promoted] = hub_->PromoteQueuedSessionMessage(key, id);
  if (promoted) hub_->BroadcastSessionQueueUpdated(root_id, key, queue);
  return promoted;
}

base::Status SessionTurns::SendQueuedNow(const base::Context& ctx, const std::string& root_id,
                                         const std::string& key) {
  // With no reply running there is no turn whose end would start the head, so it is started here;
  // an empty queue still gives success.
  if (!hub_->IsSessionReplying(key)) {
    StartNextQueued(root_id, key);
    return {};
  }
  // The running turn makes way for the message; the queue starts it when the turn has ended.
  return Cancel(ctx, root_id, key, TurnCanceller::kUser);
}

std::vector<ReplyingSessionState> SessionTurns::ListReplying() {
  // The hub is asked before the lock is taken, and its entries win: a key it lists is not added
  // again from keys_.
  std::vector<ReplyingSessionState> out = hub_->ListReplyingSessions();
  std::set<std::string> listed;
  for (const auto& r : out) listed.insert(r.session_key);
  // A turn that has not shown its user message yet (a stage's while its agent session opens).
  std::lock_guard lock(mu_);
  for (const auto& [key, k] : keys_) {
    // A key with running at 0 is only held by a job or a slash command and has no reply to list.
    if (k.running == 0 || k.root_id.empty() || listed.contains(key)) continue;
    out.push_back(
        {.root_id = k.root_id, .session_key = key, .status = "replying", .updated_at = k.since});
  }
  return out;
}

}  // namespace velnor::api
