// The Codex session's turn, cancel and close, on its thread handle.
#include <boost/json.hpp>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/agent/codex/internal/session.h"

namespace velnor::agent::codex {

namespace {

namespace bj = boost::json;
namespace ct = codexlib::types;

// One budget for all of Close: the unsubscribe and every poll after it share the same deadline.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr auto kUnloadPoll = std::chrono::milliseconds(50);
constexpr size_t kPreviewLimit = 300;

base::Error NotInitialized() { return base::NewError("codex session not initialized"); }

// Shortens message text for the log. The limit counts bytes after trimming: 300 bytes stay whole,
// 301 become the first 300 plus the marker.
std::string Preview(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() <= kPreviewLimit) return std::string(t);
  return std::string(t.substr(0, kPreviewLimit)) + "...(truncated)";
}

// Whether the app server still holds the thread, paging through its loaded threads.
base::Result<bool> CodexThreadLoaded(const base::Context& ctx, codexlib::Codex& client,
                                     const std::string& thread_id) {
  std::optional<std::string> cursor;
  while (true) {
    bj::value params = bj::object{};
    if (cursor) params.as_object()["cursor"] = *cursor;
    bool found = false;
    // Fresh for each page, so an answer without a cursor cannot repeat the previous one.
    std::optional<std::string> next;
    base::Status st = client.AppServerRPCTyped(
        ctx, "thread/loaded/list", &params, [&](const bj::value& v) -> base::Status {
          const bj::object* o = v.if_object();
          const bj::value* data = o ? o->if_contains("data") : nullptr;
          if (data == nullptr || !data->is_array()) {
            return base::Unexpected(base::NewError("codex thread/loaded/list returned no data"));
          }
          for (const bj::value& id : data->as_array()) {
            if (id.is_string() && id.as_string() == thread_id) found = true;
          }
          if (const bj::value* c = o->if_contains("nextCursor"); c && c->is_string()) {
            next = std::string(c->as_string());
          }
          return {};
        });
    if (!st) return base::Unexpected(st.error());
    if (found) return true;
    // A missing, empty or non-string cursor marks the last page, and by then the thread was on
    // none of them.
    if (!next || next->empty()) return false;
    cursor = std::move(next);
  }
}

}  // namespace

Session::Session(SessionInit init)
    : agent_name_(std::move(init.agent_name)),
      client_(std::move(init.client)),
      session_key_(std::move(init.session_key)),
      debug_log_(std::move(init.debug_log)),
      env_(std::move(init.env)),
      thread_(std::move(init.thread)),
      thread_opts_(std::move(init.thread_opts)),
      thread_id_(std::move(init.thread_id)),
      plan_mode_(init.plan_mode) {}

void Session::SetThreadID(std::string_view id) {
  // A blank id is ignored so that it cannot wipe one already known.
  if (base::TrimSpace(id).empty()) return;
  std::unique_lock lock(mu_);
  thread_id_ = std::string(id);
}

// Reads under the shared lock and lets go of it before SetThreadID takes the exclusive one. A
// shared mutex cannot be upgraded, so nesting the two on one thread would deadlock.
void Session::UpdateThreadIDFromThread() {
  std::optional<std::string> id;
  {
    std::shared_lock lock(mu_);
    if (thread_) id = thread_->ID();
  }
  if (id) SetThreadID(*id);
}

// Prefers the stored id and asks the thread handle only when that is blank. The result may still
// be empty, as for a new thread before its first turn.
std::string Session::KnownThreadID() {
  std::string id(base::TrimSpace(SessionID()));
  if (!id.empty()) return id;
  UpdateThreadIDFromThread();
  return std::string(base::TrimSpace(SessionID()));
}

bool Session::SharedProcessEnded() { return client_ != nullptr && client_->ProcessEnded(); }

std::string Session::SessionID() {
  std::shared_lock lock(mu_);
  return thread_id_;
}

std::string Session::CurrentModel() {
  std::shared_lock lock(mu_);
  return std::string(base::TrimSpace(thread_opts_.model));
}

base::Result<types::ContextWindow> Session::ContextWindow(const base::Context&) {
  std::shared_lock lock(mu_);
  return context_window_;
}

void Session::OnUpdate(types::UpdateHandler handler) {
  std::unique_lock lock(mu_);
  on_update_ = std::move(handler);
}

base::Status Session::CancelCurrentTurn() {
  // Questions first: while one is pending the turn task waits in the handler and would not
  // see the cancelled context.
  CancelPendingQuestions();
  turn_.Cancel();
  return {};
}

// Runs one turn from start to end and returns when its event stream has been handled. The handle
// is copied out first, so mu_ is not held meanwhile and OnUpdate or SetThreadID can take it during
// the turn.
base::Status Session::SendMessage(const base::Context& ctx, const std::string& text) {
  std::optional<codexlib::Thread> thread;
  {
    std::shared_lock lock(mu_);
    thread = thread_;
  }
  if (!thread) return base::Unexpected(NotInitialized());
  // Declared before the question guard below and so destroyed after it: the questions are over
  // before the turn scope ends.
  TurnScope turn(turn_, ctx);
  // A question of this turn waits no longer than the turn's context.
  {
    std::lock_guard lock(question_mu_);
    question_ctx_ = turn.ctx();
  }
  // When the turn returns its questions are over: one whose handler has not yet seen the
  // turn's context end (it runs on the library's thread) must not take an answer meanwhile.
  struct ForgetQuestionContext {
    Session* s;
    ~ForgetQuestionContext() {
      {
        std::lock_guard lock(s->question_mu_);
        s->question_ctx_.reset();
      }
      s->CancelPendingQuestions();
    }
  } forget_question_ctx{this};
  base::Logf("[agent/codex] input session=%s content=%q", session_key_, Preview(text));
  auto stream = thread->RunStreamed(codexlib::RunInput(text), {.turn_context = turn.ctx()});
  if (!stream) {
    base::Logf("[agent/codex] send.error session=%s err=%v", session_key_, stream.error());
    return base::Unexpected(stream.error());
  }
  VELNOR_RETURN_IF_ERROR(HandleStreamedEvents(*stream));
  // A new thread gets its id during the turn. An early error return skips this step, and
  // KnownThreadID can still fetch the id later.
  UpdateThreadIDFromThread();
  return {};
}

// Gives up the thread but leaves the client running, since other sessions of the agent share it.
// Success means the app server no longer lists the thread as loaded, or there was no thread or
// client to begin with.
base::Status Session::Close() {
  std::optional<codexlib::Thread> thread;
  {
    std::shared_lock lock(mu_);
    thread = thread_;
  }
  if (!thread || !client_) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kCloseTimeout);
  VELNOR_ASSIGN_OR_RETURN(ct::ThreadUnsubscribeResponse resp, thread->Unsubscribe(ctx));
  // The thread is already out of memory, so there is nothing to wait for. The two other accepted
  // statuses say only that this client is not subscribed, which is why the polling follows.
  if (resp.status == "notLoaded") return {};
  if (resp.status != "unsubscribed" && resp.status != "notSubscribed") {
    return base::Unexpected(
        base::Errorf("codex thread/unsubscribe returned unknown status %q", resp.status));
  }
  const std::string id = thread->ID().value_or("");
  // Without an id the loaded list cannot be searched, and a blank one would look unloaded at once.
  if (base::TrimSpace(id).empty()) {
    return base::Unexpected(base::NewError("codex thread id required to confirm unload"));
  }
  while (true) {
    base::Result<bool> loaded = CodexThreadLoaded(ctx, *client_, id);
    if (!loaded) {
      // Tells a deadline that ran out during the request from a failed request, so that the error
      // names the real cause.
      if (ctx.Err()) {
        return base::Unexpected(
            base::Errorf("wait for codex thread %s to unload: %w", id, ctx.Err()));
      }
      return base::Unexpected(
          base::Errorf("confirm codex thread %s unloaded: %w", id, loaded.error()));
    }
    if (!*loaded) return {};
    // The list is checked before the first sleep, so an unloaded thread costs no delay. At 50 ms a
    // pause, five seconds allow about 100 checks at most.
    if (base::Status slept = base::SleepFor(ctx, kUnloadPoll); !slept) {
      return base::Unexpected(
          base::Errorf("wait for codex thread %s to unload: %w", id, slept.error()));
    }
  }
}

}  // namespace velnor::agent::codex
