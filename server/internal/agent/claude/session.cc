/*
 * Carries one conversation with a running Claude Code program. SendMessage queues a turn, writes
 * the text to the stream and blocks on the turn's channel, while the consume thread reads the
 * program's messages and completes turns. Attach must come before Start, because the loop reads
 * the stream Attach stores. turn_mu_ guards the turn queue and what belongs to it; mu_ guards the
 * id, model, plan mode, context window and update handler. A turn whose caller stopped waiting
 * stays queued with a null waiter, so that its late result is matched to it and not to the next
 * turn.
 */
#include "server/internal/agent/claude/internal/session.h"

#include <algorithm>
#include <utility>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/fork.h"
#include "server/internal/agent/providermodels/providermodels.h"

namespace velnor::agent::claude {

namespace claudelib = ::velnor::claudeagent;

namespace {

constexpr const char* kNotInitialized = "claude session not initialized";
constexpr const char* kSessionClosed = "claude session closed";
// IsTurnCanceledError recognises this text by its wording, so the two must change together.
constexpr const char* kTurnCanceled = "turn canceled";

const std::vector<std::string>& EffortLevels() {
  static const std::vector<std::string> levels = {"low", "medium", "high", "xhigh", "max"};
  return levels;
}

base::Status Fail(std::string text) { return base::Unexpected(base::NewError(std::move(text))); }

}  // namespace

// The initialisers read cfg_ after the argument was moved into it, so cfg_ must be declared before
// the members that use it.
Session::Session(SessionConfig cfg)
    : cfg_(std::move(cfg)),
      model_(cfg_.model),
      plan_mode_(cfg_.plan_mode),
      agent_debug_log_(logs::NewAgentLogger(cfg_.root_path, cfg_.session_key, cfg_.agent_name)),
      questions_(pending_tool_calls_,
                 [this](std::string_view type, const types::ToolCall& call) { Emit(type, call); }) {
}

Session::~Session() {
  (void)Close();
  // Close skips the join when it runs on the consume thread itself, so the thread can still be
  // joinable here. It must end before the stream it reads is destroyed.
  if (consume_.joinable()) consume_.join();
  stream_.reset();
  client_.reset();
}

// Stores the client and stream without a lock, so it must run before another thread uses the
// session. The model given here replaces the configured one from the constructor.
void Session::Attach(std::unique_ptr<claudelib::Client> client,
                     std::unique_ptr<claudelib::Stream> stream, std::string session_id,
                     std::string model) {
  client_ = std::move(client);
  stream_ = std::move(stream);
  std::unique_lock lock(mu_);
  session_id_ = std::move(session_id);
  model_ = std::move(model);
}

void Session::Start() {
  consume_ = std::jthread([this] { ConsumeMessages(); });
}

void Session::ConsumeMessages() {
  if (!stream_) return;
  saw_delta_ = false;
  pending_text_.clear();
  pending_thinking_.clear();
  // Blocks this thread while messages arrive. StreamEnded then runs on the same thread and finds
  // whatever text the last message left buffered.
  stream_->Messages([this](const claudelib::MessagePtr& m) {
    Dispatch(m);
    return true;
  });
  StreamEnded();
}

void Session::StreamEnded() {
  // Text still buffered belongs to the reply: show it before the turn fails, unless it is
  // the rest of a turn that was cut.
  if (OutputIsOwed()) {
    pending_text_.clear();
    pending_thinking_.clear();
  } else {
    FlushAllDeltas();
  }
  // Close sets closing_ before it closes the stream, which is how a wanted end is told from a
  // program that went away.
  const base::Error err = closing_ ? base::NewError(kSessionClosed) : types::kErrAgentGone;
  if (!closing_) {
    // Closed on purpose, a later send finds the transport closed and says so.
    std::lock_guard lock(turn_mu_);
    // Stored before the queue is emptied: a turn queued earlier is failed by FailPendingTurns, a
    // later one is refused by EnqueueTurn. In neither case does a send wait for a result that
    // cannot come.
    stream_ended_ = err;
  }
  FailPendingTurns(err);
}

// ---- turns ----

base::Status Session::SendMessage(const base::Context& ctx, const std::string& text) {
  // Held until the turn is over, so a second caller waits here and at most one queued turn has a
  // waiter.
  std::lock_guard send_lock(send_mu_);
  if (!stream_) return Fail(kNotInitialized);
  // The derived context is the one CancelCurrentTurn can end through turn_, apart from the
  // caller's own.
  auto [turn_ctx, turn_id] = turn_.Begin(ctx);
  struct EndTurn {
    types::TurnCanceler& t;
    uint64_t id;
    ~EndTurn() { t.End(id); }
  } end_turn{turn_, turn_id};
  saw_message_text_ = false;
  base::Logf("[agent/claude] input session=%s content=%q", cfg_.session_key, Preview(text));

  auto turn = std::make_shared<Turn>();
  turn->uuid = claudelib::NewUUID();
  // One slot and TrySend let the answering thread go on without blocking, even if this side has
  // not begun to receive or has given up.
  turn->waiter = std::make_shared<base::Chan<base::Error>>(1);
  // CutTurn and CancelCurrentTurn set turn->waiter to null while this thread may be receiving; the
  // copy keeps the channel alive.
  const TurnWaiter waiter = turn->waiter;
  // Queued before it is sent, because the answer can reach the consume thread before Send returns
  // and must find its turn.
  if (base::Status queued = EnqueueTurn(turn); !queued) {
    base::Logf("[agent/claude] send.error session=%s err=%v", cfg_.session_key, queued.error());
    return queued;
  }
  if (base::Status st = stream_->Send(turn_ctx, text, turn->uuid); !st) {
    // A message that was not sent gets no result; left in the queue, the turn would take the
    // result of a later one.
    DequeueTurn(turn);
    base::Logf("[agent/claude] send.error session=%s err=%v", cfg_.session_key, st.error());
    return st;
  }
  auto got = waiter->Recv(turn_ctx);
  if (!got) {
    // The result may have landed as the context ended; it wins then.
    if (auto late = waiter->TryRecv()) {
      got = std::move(late);
    } else {
      base::Error err = got.error();
      // The program still answers the text it was given; that answer must reach nobody.
      CutTurn(turn);
      // A question of this turn can no longer be answered; its call ends with the turn.
      questions_.CancelAll(base::NewError(kTurnCanceled));
      base::Logf("[agent/claude] send.error session=%s err=%v", cfg_.session_key, err);
      return base::Unexpected(err);
    }
  }
  base::Error err = got->value_or(base::Error());
  if (!err) return {};
  // A cancel was asked for, so it is returned to the caller but not logged as a failed send.
  if (!IsTurnCanceledError(err)) {
    base::Logf("[agent/claude] send.error session=%s err=%v", cfg_.session_key, err);
  }
  return base::Unexpected(err);
}

base::Status Session::EnqueueTurn(const TurnPtr& t) {
  std::lock_guard lock(turn_mu_);
  if (stream_ended_) return base::Unexpected(stream_ended_);
  turns_.push_back(t);
  return {};
}

// The turn may already be gone, for example when the stream ended meanwhile; then nothing is
// removed.
void Session::DequeueTurn(const TurnPtr& t) {
  std::lock_guard lock(turn_mu_);
  auto it = std::find(turns_.begin(), turns_.end(), t);
  if (it != turns_.end()) turns_.erase(it);
}

// Leaves the turn in the queue without a waiter. That null is what marks its result and output as
// still owed by the program.
void Session::CutTurn(const TurnPtr& t) {
  std::lock_guard lock(turn_mu_);
  t->waiter = nullptr;
}

// Takes the turns that one result answers off the queue; the caller holds turn_mu_. Waiters are
// copied out so that Answer can send after the lock is released. With reports, a queue of A
// started and B queued gives A and keeps B.
std::vector<Session::Answered> Session::TakeAnsweredLocked() {
  std::vector<Answered> out;
  if (!lifecycles_) {
    // Without reports, results come in the order of the messages: the oldest turn is answered.
    if (turns_.empty()) return out;
    TurnPtr t = turns_.front();
    turns_.pop_front();
    out.push_back({t->waiter, t->interrupted});
    return out;
  }
  // Every message the program has taken into its turn is answered by that turn's result, a
  // message it folded into a running turn included; one still waiting in its queue is not.
  for (auto it = turns_.begin(); it != turns_.end();) {
    const Turn& t = **it;
    // A turn can be reported ended while its result is still to come, so that stage counts as
    // taken in as well.
    if (t.stage == Turn::Stage::kStarted || t.stage == Turn::Stage::kEnded) {
      out.push_back({t.waiter, t.interrupted});
      it = turns_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Session::Answer(const std::vector<Answered>& answered, const base::Error& err) {
  for (const Answered& a : answered) {
    // The result of a cut turn is used up here and told to nobody.
    if (!a.waiter) continue;
    // An interrupted turn whose result reports success still succeeds.
    (void)a.waiter->TrySend(a.interrupted && err ? base::NewError(kTurnCanceled) : err);
  }
}

void Session::CompleteTurn(base::Error err) {
  std::vector<Answered> answered;
  {
    std::lock_guard lock(turn_mu_);
    answered = TakeAnsweredLocked();
  }
  Answer(answered, err);
}

void Session::HandleCommandLifecycle(const claudelib::CommandLifecycleMessage& m) {
  const std::string state = base::ToLower(base::TrimSpace(m.state));
  std::vector<Answered> answered;
  base::Error err;
  {
    std::lock_guard lock(turn_mu_);
    // Set by the first report, even one about a message not in the queue, and not reset here. From
    // then on turns are matched by stage instead of by order.
    lifecycles_ = true;
    auto it = std::find_if(turns_.begin(), turns_.end(),
                           [&](const TurnPtr& t) { return t->uuid == m.command_uuid; });
    if (it == turns_.end()) return;
    // A copy of the pointer, not a reference: the turn is still read after erase has removed its
    // queue entry.
    const TurnPtr t = *it;
    if (state == "queued") {
      // Moves forward only from kSent, so a late "queued" cannot take a started turn back.
      if (t->stage == Turn::Stage::kSent) t->stage = Turn::Stage::kQueued;
    } else if (state == "started") {
      t->stage = Turn::Stage::kStarted;
      // The exchange clears the flag, so a repeated "started" sends no second interrupt. turn_mu_
      // is held here, as InterruptLater needs for its thread list.
      if (std::exchange(t->interrupt_on_start, false)) InterruptLater();
    } else if (state == "completed" || state == "cancelled" || state == "canceled") {
      t->stage = Turn::Stage::kEnded;
      if (!t->waiter) {
        // A cut turn the program is done with: nothing more of it is waited for.
        turns_.erase(it);
      } else if (m.idle) {
        // The program has nothing left to do, so no result is coming for this turn.
        turns_.erase(it);
        // Without the idle mark the turn stays queued as kEnded, with its waiter, until
        // CompleteTurn takes it.
        answered.push_back({t->waiter, t->interrupted});
        if (state != "completed") err = base::NewError(kTurnCanceled);
      }
    }
  }
  Answer(answered, err);
}

// Tells whether the output arriving now belongs to cut turns alone. Without reports, a queue of
// one cut and one live turn gives true until the cut turn's result removes it. With reports, a cut
// started turn ahead of a live queued one gives true, but once both are started it gives false,
// since they share the output.
bool Session::OutputIsOwedLocked() const {
  if (!lifecycles_) {
    for (const TurnPtr& t : turns_) {
      if (!t->waiter) return true;
    }
    return false;
  }
  bool taken_in = false;
  for (const TurnPtr& t : turns_) {
    if (t->stage != Turn::Stage::kStarted && t->stage != Turn::Stage::kEnded) continue;
    if (t->waiter) return false;
    taken_in = true;
  }
  return taken_in;
}

bool Session::OutputIsOwed() {
  std::lock_guard lock(turn_mu_);
  return OutputIsOwedLocked();
}

// The caller holds turn_mu_, which guards interrupts_. Close joins the threads collected here.
void Session::InterruptLater() {
  // The consume loop must not wait for the program's answer, which it would have to read.
  interrupts_.emplace_back([this] {
    auto [ictx, cancel] = base::WithTimeout(base::Background(), cfg_.interrupt_wait);
    (void)stream_->Interrupt(ictx);
    cancel();
  });
}

void Session::FailPendingTurns(const base::Error& err) {
  std::vector<Answered> taken;
  {
    std::lock_guard lock(turn_mu_);
    // Passed as not interrupted, so that Answer reports err itself: a cancelled turn caught by a
    // close ends with "claude session closed", not "turn canceled".
    for (const TurnPtr& t : turns_) taken.push_back({t->waiter, false});
    turns_.clear();
  }
  Answer(taken, err);
}

int64_t Session::OwedResults() {
  std::lock_guard lock(turn_mu_);
  int64_t n = 0;
  for (const TurnPtr& t : turns_) n += t->waiter == nullptr;
  return n;
}

// ---- controls ----

base::Status Session::CancelCurrentTurn() {
  // After an accepted interrupt the turn goes on waiting for the program's result, and SendMessage
  // returns with that. If the interrupt is refused or times out, turn_.Cancel ends the turn's
  // context and SendMessage cuts the turn itself.
  questions_.CancelAll(base::NewError(kTurnCanceled));
  if (stream_) {
    TurnPtr live;
    TurnWaiter not_started;
    {
      // Marked before asking: the program may end the turn before its answer is read here.
      std::lock_guard lock(turn_mu_);
      // Searches from the newest turn and passes over cut ones, which have no waiter left to tell.
      for (auto it = turns_.rbegin(); it != turns_.rend() && !live; ++it) {
        if ((*it)->waiter) live = *it;
      }
      // An interrupt accepted while no turn runs must not mark the next one.
      if (live) live->interrupted = true;
      if (live && lifecycles_ &&
          (live->stage == Turn::Stage::kSent || live->stage == Turn::Stage::kQueued)) {
        // The program has not taken this message in: the interrupt stops whatever it runs
        // before it, and the message itself is stopped as soon as it starts. The turn ends
        // now.
        not_started = std::exchange(live->waiter, nullptr);
        live->interrupt_on_start = true;
      }
    }
    if (not_started) (void)not_started->TrySend(base::NewError(kTurnCanceled));
    // A hung program must not hang the cancel: past the wait, the turn is cut instead.
    auto [ictx, cancel] = base::WithTimeout(base::Background(), cfg_.interrupt_wait);
    base::Status st = stream_->Interrupt(ictx);
    cancel();
    if (st || not_started) return {};
    std::lock_guard lock(turn_mu_);
    // The interrupt was not accepted, so an error result that still arrives must be reported with
    // its own text.
    if (live) live->interrupted = false;
  }
  turn_.Cancel();
  return {};
}

base::Status Session::Close() {
  bool first = false;
  base::Status out;
  // Callers arriving during the first close wait for it to finish, then return success; its error
  // goes to the first caller alone.
  std::call_once(close_once_, [&] {
    first = true;
    closing_ = true;
    questions_.CancelAll(base::NewError(kSessionClosed));
    base::Error err;
    if (stream_) {
      // An error here does not stop the close: the client is still closed, and the first error is
      // the one returned.
      if (base::Status st = stream_->Close(); !st) err = st.error();
    }
    if (client_) {
      if (base::Status st = client_->Close(); !st && !err) err = st.error();
    }
    FailPendingTurns(base::NewError(kSessionClosed));
    // A thread cannot join itself, so a Close made from the consume loop leaves the join to the
    // destructor.
    if (consume_.joinable() && consume_.get_id() != std::this_thread::get_id()) consume_.join();
    // The consume loop has ended, so no more interrupts are started; the closed stream ends
    // those running.
    std::vector<std::jthread> interrupts;
    {
      std::lock_guard lock(turn_mu_);
      interrupts.swap(interrupts_);
    }
    interrupts.clear();
    if (err) out = base::Unexpected(err);
  });
  if (!first) return {};
  return out;
}

base::Result<types::ContextWindow> Session::ContextWindow(const base::Context&) {
  std::shared_lock lock(mu_);
  return context_;
}

std::string Session::CurrentModel() {
  std::shared_lock lock(mu_);
  return std::string(base::TrimSpace(model_));
}

std::string Session::SessionID() {
  std::shared_lock lock(mu_);
  return session_id_;
}

void Session::OnUpdate(types::UpdateHandler handler) {
  std::unique_lock lock(mu_);
  on_update_ = std::move(handler);
}

// Accepts every mode and changes nothing, in keeping with the empty list from ListModes. Plan mode
// is switched through SetPlanMode.
base::Status Session::SetMode(const base::Context&, const std::string&) { return {}; }

base::Status Session::SetModel(const base::Context& ctx, const std::string& model_id) {
  if (!stream_) return Fail(kNotInitialized);
  std::string model(base::TrimSpace(model_id));
  // The stored model changes only after the program has accepted the request, so a refusal leaves
  // CurrentModel as it was.
  if (base::Status st = stream_->SetModel(ctx, model); !st) return st;
  std::unique_lock lock(mu_);
  model_ = std::move(model);
  return {};
}

base::Status Session::SetPlanMode(const base::Context& ctx, bool on) {
  if (!stream_) return Fail(kNotInitialized);
  if (base::Status st = stream_->SetPermissionMode(ctx, on ? "plan" : "default"); !st) return st;
  std::unique_lock lock(mu_);
  plan_mode_ = on;
  return {};
}

bool Session::PlanMode() {
  std::shared_lock lock(mu_);
  return plan_mode_;
}

base::Result<types::ModeList> Session::ListModes(const base::Context&) { return types::ModeList{}; }

base::Result<types::ModelList> Session::ListModels(const base::Context&) {
  if (!client_) return base::Unexpected(base::NewError(kNotInitialized));
  std::vector<types::ModelInfo> models;
  for (const claudelib::ModelInfo& m : client_->SupportedModelsFromInit()) {
    std::string_view name = base::TrimSpace(m.display_name);
    if (name.empty()) name = base::TrimSpace(m.value);
    models.push_back(types::ModelInfo{.id = m.value,
                                      .name = std::string(name),
                                      .description = m.description,
                                      .support_effort = true,
                                      .efforts = EffortLevels()});
  }
  if (!cfg_.state_dir.empty()) {
    models = providermodels::SupplementIn(cfg_.state_dir, cfg_.agent_name, "anthropic-compatible",
                                          std::move(models));
  }
  base::Logf("[agent/claude] models.cached session=%s count=%d", cfg_.session_key, models.size());
  types::ModelList out;
  const std::string current = CurrentModel();
  for (const types::ModelInfo& m : models) {
    // Ids are compared trimmed but listed as the program gave them: " opus " matches the current
    // model "opus". Without a match current_model_id stays empty.
    if (base::TrimSpace(m.id) == current) {
      out.current_model_id = current;
      break;
    }
  }
  out.models = std::move(models);
  return out;
}

base::Result<types::CommandList> Session::ListCommands(const base::Context&) {
  if (!client_) return base::Unexpected(base::NewError(kNotInitialized));
  types::CommandList out;
  for (const claudelib::SlashCommand& c : client_->InitializationInfo().commands) {
    std::string_view name = base::TrimSpace(c.name);
    // Commands with a blank name are dropped, and so is this one in any letter case.
    if (name.empty() || base::EqualFold(name, "keybindings-help")) continue;
    out.commands.push_back(types::CommandInfo{
        .name = std::string(name),
        .description = std::string(base::TrimSpace(c.description)),
        .argument_hint = std::string(base::TrimSpace(c.argument_hint)),
    });
  }
  base::Logf("[agent/claude] commands.cached session=%s count=%d", cfg_.session_key,
             out.commands.size());
  return out;
}

int64_t Session::ProcessID() { return client_ ? client_->ProcessID() : 0; }

// ---- questions ----

std::shared_ptr<const claudelib::PermissionResult> Session::HandleCanUseTool(
    const base::Context& ctx, const claudelib::ToolPermissionRequest& request) {
  // Nobody waits for the answers of a turn that was cut.
  return claude::HandleCanUseTool(ctx, request, questions_,
                                  OutputIsOwed() ? kTurnCanceled : std::string_view());
}

base::Status Session::AnswerQuestion(const base::Context& ctx, const types::AskUserAnswer& answer) {
  return questions_.Answer(ctx, answer);
}

// ---- results ----

base::Error ResultErr(const claudelib::ResultMessage& r) {
  // Success needs is_error unset, "success" in the status or subtype, and a subtype that does not
  // start with "error". A status of "success" with subtype "error_x" and no error list thus
  // becomes "claude result: error_x".
  const std::string status = base::ToLower(base::TrimSpace(r.status));
  const std::string kind = base::ToLower(base::TrimSpace(r.subtype));
  if (!r.is_error && (status == "success" || kind == "success") && !kind.starts_with("error")) {
    return base::Error();
  }
  if (!r.errors.empty()) return base::NewError(base::JoinStrings(r.errors, "; "));
  if (!base::TrimSpace(r.result).empty() && (r.is_error || base::EqualFold(r.status, "error"))) {
    return base::NewError(r.result);
  }
  if (!base::TrimSpace(r.subtype).empty()) return base::NewError("claude result: " + r.subtype);
  return base::NewError("claude turn failed");
}

// Compares text, so a cancel is recognised whichever code made the error. "context canceled" may
// stand inside a longer message; the other two must be the whole message.
bool IsTurnCanceledError(const base::Error& err) {
  if (!err) return false;
  const std::string msg = base::ToLower(base::TrimSpace(err.Message()));
  return msg == "turn canceled" || msg == "turn cancelled" || msg.contains("context canceled");
}

std::optional<types::TokenUsage> ClaudeTokenUsage(const claudelib::ResultMessage& r) {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  if (r.usage) {
    input = r.usage->input_tokens;
    output = r.usage->output_tokens;
    cache_read = r.usage->cache_read_input_tokens;
    cache_write = r.usage->cache_creation_input_tokens;
  } else {
    // The per-model figures are added up only when the result has no total of its own.
    for (const auto& [name, u] : r.model_usage) {
      input += u.input_tokens;
      output += u.output_tokens;
      cache_read += u.cache_read_input_tokens;
      cache_write += u.cache_creation_input_tokens;
    }
  }
  input = std::max<int64_t>(input, 0);
  output = std::max<int64_t>(output, 0);
  cache_read = std::max<int64_t>(cache_read, 0);
  cache_write = std::max<int64_t>(cache_write, 0);
  if (input == 0 && output == 0 && cache_read == 0 && cache_write == 0) return std::nullopt;
  // Input includes both cache counts: 10 input, 200 read and 30 written tokens are reported as
  // 240. The cache counts are also given separately.
  return types::TokenUsage{.input_tokens = input + cache_read + cache_write,
                           .output_tokens = output,
                           .cache_read_tokens = cache_read,
                           .cache_write_tokens = cache_write};
}

void Session::UpdateContextWindow(const claudelib::ResultMessage& r) {
  int64_t window = 0;
  if (r.model_usage.size() == 1) {
    window = r.model_usage.begin()->second.context_window;
  } else {
    // With several models, the one with the most input and output tokens gives the window; cache
    // tokens do not count. Starting at -1 lets a model with no tokens be chosen, and a tie keeps
    // the earlier one.
    int64_t best = -1;
    for (const auto& [name, u] : r.model_usage) {
      const int64_t used = u.input_tokens + u.output_tokens;
      if (used > best) {
        best = used;
        window = u.context_window;
      }
    }
  }
  // No window named: the last known one is kept.
  if (window == 0) return;
  std::unique_lock lock(mu_);
  context_.model_context_window = window;
}

void Session::SetSessionID(std::string_view id) {
  // A blank id must not wipe out the one already known.
  if (base::TrimSpace(id).empty()) return;
  std::unique_lock lock(mu_);
  session_id_ = std::string(id);
}

void Session::UpdateSessionID(const claudelib::Message& msg) {
  if (const auto* s = dynamic_cast<const claudelib::SystemBase*>(&msg)) {
    // Of the system records, these name the conversation.
    if (dynamic_cast<const claudelib::SystemMessage*>(s) ||
        dynamic_cast<const claudelib::ThinkingTokensMessage*>(s) ||
        dynamic_cast<const claudelib::CompactBoundaryMessage*>(s) ||
        dynamic_cast<const claudelib::TaskStartedMessage*>(s) ||
        dynamic_cast<const claudelib::TaskProgressMessage*>(s) ||
        dynamic_cast<const claudelib::TaskUpdatedMessage*>(s) ||
        dynamic_cast<const claudelib::TaskNotificationMessage*>(s)) {
      SetSessionID(s->session_id);
    }
  } else if (const auto* a = dynamic_cast<const claudelib::AssistantMessage*>(&msg)) {
    SetSessionID(a->session_id);
  } else if (const auto* p = dynamic_cast<const claudelib::PartialAssistantMessage*>(&msg)) {
    SetSessionID(p->session_id);
  } else if (const auto* r = dynamic_cast<const claudelib::ResultMessage*>(&msg)) {
    SetSessionID(r->session_id);
  } else if (const auto* au = dynamic_cast<const claudelib::AuthStatusMessage*>(&msg)) {
    SetSessionID(au->session_id);
  } else if (const auto* t = dynamic_cast<const claudelib::ToolProgressMessage*>(&msg)) {
    SetSessionID(t->session_id);
  }
}

std::string Preview(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // The limit is applied after trimming and counts bytes: 310 bytes become the first 300 and the
  // marker.
  if (t.size() <= 300) return std::string(t);
  return std::string(t.substr(0, 300)) + "...(truncated)";
}

}  // namespace velnor::agent::claude
