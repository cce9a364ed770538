// Turns on the app server: making sure the thread is loaded, the thread and turn parameters,
// the stream loop with interrupts, approvals and questions, and the model catalogue.
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/codex/internal/app_server.h"
#include "lib/codex/internal/messages.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;

// Granted separately to the wait for a late "turn/started" and to each interrupt request, so
// giving up an unconfirmed turn can use this budget twice, about ten seconds.
constexpr auto kInterruptTimeout = std::chrono::seconds(5);

// An input item as the server takes it (its member under the server's spelling of its type),
// or none for an empty one or a type the server does not know.
std::optional<types::UserInput> SentInput(const types::UserInput& in) {
  const std::string& t = in.type;
  if (t == "text" && !in.text.empty()) return types::UserInput{.type = "text", .text = in.text};
  // An image may arrive with its location in either member: the url wins, and the path is sent as
  // url when that is empty, so path "/p" goes out as url "/p". With neither, control falls through
  // to the final return and the item is dropped.
  if (t == "image") {
    const std::string& u = !in.url.empty() ? in.url : in.path;
    if (!u.empty()) return types::UserInput{.type = "image", .url = u};
  } else if ((t == "localImage" || t == "local_image") && !in.path.empty()) {
    return types::UserInput{.type = "localImage", .path = in.path};
  } else if (t == "skill") {
    // Skill and mention fall back in opposite directions: a skill prefers name over text, a
    // mention prefers text over name. Swapping them changes what is sent when both members are
    // filled.
    const std::string& n = !in.name.empty() ? in.name : in.text;
    if (!n.empty()) return types::UserInput{.type = "skill", .name = n};
  } else if (t == "mention") {
    const std::string& x = !in.text.empty() ? in.text : in.name;
    if (!x.empty()) return types::UserInput{.type = "mention", .text = x};
  }
  return std::nullopt;
}

// Shared by BuildInputItems and BuildTurnParams. An empty result is not an error here; the turn is
// then sent with an empty input array.
std::vector<types::UserInput> InputItems(const CodexExecArgs& a) {
  std::vector<types::UserInput> out;
  auto add = [&](const types::UserInput& in) {
    if (std::optional<types::UserInput> sent = SentInput(in)) out.push_back(std::move(*sent));
  };
  // The choice rests on the list before filtering. With input "hello" and input_items holding one
  // empty text item, the item is dropped and "hello" is not used instead, so the result is empty.
  if (!a.input_items.empty()) {
    for (const types::UserInput& in : a.input_items) add(in);
  } else if (!a.input.empty()) {
    add(types::UserInput{.type = "text", .text = a.input});
  }
  // Images follow whichever source was chosen above, and one with an empty path is filtered out by
  // SentInput.
  for (const std::string& img : a.images) add(types::UserInput{.type = "localImage", .path = img});
  return out;
}

// The mode is matched exactly against three spellings. Anything else, the empty string included,
// gives none, and BuildTurnParams then sends no policy at all.
std::optional<internal::SandboxPolicy> SandboxPolicyOf(const CodexExecArgs& a) {
  internal::SandboxPolicy p{.network_access = a.network_access_enabled};
  if (a.sandbox_mode == "read-only") p.type = "readOnly";
  if (a.sandbox_mode == "workspace-write") p.type = "workspaceWrite";
  if (a.sandbox_mode == "danger-full-access") p.type = "dangerFullAccess";
  if (p.type.empty()) return std::nullopt;
  // Leaving writable_roots unset and setting it to an empty list are different on the wire. With
  // no directories the key is absent; with additional_directories = {""} the list is created, the
  // empty entry is skipped, and "writableRoots":[] is sent.
  if (!a.working_directory.empty() || !a.additional_directories.empty()) {
    std::vector<std::string>& roots = p.writable_roots.emplace();
    if (!a.working_directory.empty()) roots.push_back(a.working_directory);
    for (const std::string& d : a.additional_directories) {
      if (!d.empty()) roots.push_back(d);
    }
  }
  return p;
}

// The thread context taken from the arguments, as sent without trimming.
internal::ThreadParams ThreadContext(const std::string& provider, const CodexExecArgs& a) {
  // The provider is a parameter of its own because the callers find it differently: a resume may
  // have to read it from the server's configuration, while a start passes the argument on as it
  // is.
  return internal::ThreadParams{
      .model = a.model,
      .model_provider = provider,
      .service_tier = internal::ServiceTier(a.fast_service),
      .cwd = a.working_directory,
      .developer_instructions = a.developer_instructions,
      .approval_policy = a.approval_policy,
      .sandbox = a.sandbox_mode,
      .collaboration_mode =
          BuildCollaborationMode(a.collaboration_mode, a.model, a.model_reasoning_effort),
  };
}

// An empty path yields an empty value, for which no key is written. A file that can't be read or
// parsed is an error, which stops BuildTurnParams before "turn/start" is sent.
base::Result<base::json::Value> LoadOutputSchema(const std::string& path) {
  if (path.empty()) return base::json::Value();
  VELNOR_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(data));
  return base::json::Value(std::move(v));
}

}  // namespace

// ---- parameters ----

std::optional<types::CollaborationMode> BuildCollaborationMode(
    const std::optional<types::CollaborationMode>& mode, std::string_view model,
    std::string_view effort) {
  if (!mode) return std::nullopt;
  // Works on a copy, so the caller's mode keeps its own settings.
  types::CollaborationMode out = *mode;
  // The model has to be settled first, since the effort below is normalized against it. The mode's
  // own settings win over the arguments: with model "gpt-5.5" and effort "max" in the mode,
  // arguments "x" and "low" are ignored and the effort becomes "xhigh".
  if (base::Trimmed(out.settings.model).empty()) out.settings.model = base::Trimmed(model);
  if (!out.settings.reasoning_effort && !base::Trimmed(effort).empty()) {
    out.settings.reasoning_effort = std::string(effort);
  }
  // Applies to an effort from either source, so a value copied untrimmed just above is trimmed
  // here as well.
  if (out.settings.reasoning_effort) {
    out.settings.reasoning_effort =
        NormalizeReasoningEffortValueForModel(out.settings.model, *out.settings.reasoning_effort);
  }
  return out;
}

// Keys already in the object are overwritten by those of the thread context, and its other keys
// stay. Unlike the request builders below, this one does not sort the result.
void AppendThreadContextParams(bj::object& p, const std::string& provider, const CodexExecArgs& a) {
  for (bj::key_value_pair& kv : internal::ToJson(ThreadContext(provider, a))) {
    p.insert_or_assign(kv.key(), std::move(kv.value()));
  }
}

bj::array BuildInputItems(const CodexExecArgs& a) {
  bj::array out;
  for (const types::UserInput& in : InputItems(a)) out.push_back(types::ToJson(in));
  return out;
}

std::optional<bj::object> BuildSandboxPolicy(const CodexExecArgs& a) {
  std::optional<internal::SandboxPolicy> p = SandboxPolicyOf(a);
  if (!p) return std::nullopt;
  return internal::ToJson(*p);
}

base::Result<bj::object> BuildTurnParams(const std::string& thread_id, const CodexExecArgs& a) {
  // The top-level effort is copied as given, so callers must normalize it beforehand, as RunTurn
  // does. The collaboration mode normalizes its own copy.
  internal::TurnStartParams p{
      .thread_id = thread_id,
      .input = InputItems(a),
      .model = a.model,
      .service_tier = internal::ServiceTier(a.fast_service),
      .effort = a.model_reasoning_effort,
      .cwd = a.working_directory,
      .sandbox_policy = SandboxPolicyOf(a),
      // Sent as given, as in thread/start: the program knows only these spellings and refuses
      // the camel-case forms ("unknown variant `unlessTrusted`"), which would fail the turn.
      .approval_policy = a.approval_policy,
      .collaboration_mode =
          BuildCollaborationMode(a.collaboration_mode, a.model, a.model_reasoning_effort),
  };
  VELNOR_ASSIGN_OR_RETURN(p.output_schema, LoadOutputSchema(a.output_schema_file));
  // Sorting gives the top-level keys a fixed order that tests can compare as text. Nested objects
  // keep their own order: "type" stays ahead of "networkAccess" inside the sandbox policy.
  return base::json::SortedKeys(internal::ToJson(p));
}

// ---- threads ----

base::Result<std::string> AppServerExec::CurrentModelProvider(const base::Context& ctx,
                                                              const std::string& cwd) {
  // Asks for the configuration as seen from the given working directory, so the answer can differ
  // between directories.
  bj::value params =
      base::json::SortedKeys(types::ToJson(types::ConfigReadParams{false, cwd}).as_object());
  base::Result<std::string> raw = Call(ctx, "config/read", &params);
  if (!raw) {
    return base::Unexpected(
        base::Errorf("failed to read current Codex config for thread resume: %w", raw.error()));
  }
  types::ConfigReadResponse resp;
  if (base::Status st = internal::DecodeResult(*raw, &resp); !st) {
    return base::Unexpected(
        base::Errorf("failed to parse current Codex config for thread resume: %w", st.error()));
  }
  // An unset provider and a blank one are treated alike, so success never returns an empty name.
  std::string provider = base::Trimmed(resp.config.model_provider.value_or(""));
  return provider.empty() ? std::string("openai") : provider;
}

base::Result<bj::object> AppServerExec::BuildThreadResumeParams(const base::Context& ctx,
                                                                const std::string& thread_id,
                                                                const CodexExecArgs& a) {
  std::string provider = base::Trimmed(a.model_provider);
  // Without a provider in the arguments a resume costs an extra "config/read" request, and a
  // failure there fails the resume. A new thread gets no such lookup.
  if (provider.empty()) {
    VELNOR_ASSIGN_OR_RETURN(provider, CurrentModelProvider(ctx, a.working_directory));
  }
  internal::ThreadParams p = ThreadContext(provider, a);
  p.thread_id = thread_id;
  return base::json::SortedKeys(internal::ToJson(p));
}

base::Result<AppServerExec::ThreadRef> AppServerExec::EnsureThread(const base::Context& ctx,
                                                                   const CodexExecArgs& in) {
  // Normalizes a copy of its own, so the thread parameters are right even for a caller that has
  // not done so.
  CodexExecArgs a = in;
  a.model_reasoning_effort =
      NormalizeReasoningEffortValueForModel(a.model, a.model_reasoning_effort);
  // An id that is present but empty counts as no id and leads to a new thread.
  if (a.thread_id && !a.thread_id->empty()) {
    const std::string id = *a.thread_id;
    // A thread this object has already started or resumed needs no request. Its context is not
    // sent again, so changed arguments reach the server through the turn parameters alone.
    if (KnowsThread(id)) return ThreadRef{id, false};
    VELNOR_ASSIGN_OR_RETURN(bj::object p, BuildThreadResumeParams(ctx, id, a));
    bj::value params = std::move(p);
    VELNOR_RETURN_IF_ERROR(Call(ctx, "thread/resume", &params));
    // The id is recorded after the resume has succeeded; a failed one leaves it unknown, and the
    // next turn tries again. Taking the lock this late also keeps it free while the request is
    // outstanding.
    std::lock_guard lock(known_mu_);
    known_threads_.insert(id);
    return ThreadRef{id, false};
  }
  bj::value params = base::json::SortedKeys(internal::ToJson(ThreadContext(a.model_provider, a)));
  VELNOR_ASSIGN_OR_RETURN(std::string raw, Call(ctx, "thread/start", &params));
  const std::string id = internal::ExtractThreadID(raw);
  // Without an id nothing can be subscribed to or resumed later, so this is an error, whereas a
  // missing turn id in StartTurn is merely logged.
  if (id.empty()) return base::Unexpected(base::NewError("app server did not return thread id"));
  std::lock_guard lock(known_mu_);
  known_threads_.insert(id);
  return ThreadRef{id, true};
}

// ---- turns ----

ExecQueue AppServerExec::Run(CodexExecArgs args) {
  // The task owns its arguments but holds a bare pointer to this object, which must therefore
  // outlive the task.
  return StartTask(
      [this, args = std::move(args)](const ExecQueue& out) { return RunTurn(out, args); });
}

base::Result<std::string> AppServerExec::StartTurn(const base::Context& ctx,
                                                   const std::string& thread_id,
                                                   const CodexExecArgs& args) {
  VELNOR_ASSIGN_OR_RETURN(bj::object p, BuildTurnParams(thread_id, args));
  bj::value params = std::move(p);
  VELNOR_ASSIGN_OR_RETURN(std::string raw, Call(ctx, "turn/start", &params));
  std::string turn_id = internal::ExtractTurnID(raw);
  // Not an error: the empty id is returned as a success and StreamTurn copes with it, except that
  // such a turn can't be interrupted by id.
  if (turn_id.empty()) Logf("app server: missing turn id in response");
  return turn_id;
}

base::Status AppServerExec::RunTurn(const ExecQueue& out, const CodexExecArgs& in) {
  // The requests made further down rely on this; EnsureThread and StartTurn don't start the server
  // themselves.
  VELNOR_RETURN_IF_ERROR(EnsureStarted());
  CodexExecArgs args = in;
  args.model_reasoning_effort =
      NormalizeReasoningEffortValueForModel(args.model, args.model_reasoning_effort);
  const base::Context ctx = args.context.value_or(base::Background());
  VELNOR_ASSIGN_OR_RETURN(ThreadRef thread, EnsureThread(ctx, args));
  // The consumer learns the id of a new thread from this line, ahead of the lines of its turn. A
  // resumed or known thread gets none.
  if (thread.created) {
    VELNOR_RETURN_IF_ERROR(SendLine(out, internal::ThreadStartedLine(thread.id)));
  }
  // Must come before "turn/start": events can arrive ahead of its reply, and after a cancelled
  // call InterruptUnconfirmedTurn looks for the "turn/started" event in this same subscription.
  internal::SubscriptionPtr sub = Subscribe(thread.id);
  // Ends the subscription on each way out of the function, the early error return included.
  struct Unsub {
    AppServerExec* self;
    internal::SubscriptionPtr sub;
    ~Unsub() { self->Unsubscribe(sub); }
  } unsub{this, sub};
  auto turn_id = StartTurn(ctx, thread.id, args);
  if (!turn_id) {
    // Cancelled while "turn/start" was outstanding: the server may have started the turn all
    // the same, and would go on working for nobody. Its "turn/started" names the turn to stop.
    if (ctx.Done()) InterruptUnconfirmedTurn(thread.id, sub);
    return base::Unexpected(turn_id.error());
  }
  return StreamTurn(ctx, thread.id, *turn_id, sub, out, args);
}

void AppServerExec::InterruptUnconfirmedTurn(const std::string& thread_id,
                                             const internal::SubscriptionPtr& sub) {
  // Computed once, so unrelated events on the thread can't prolong the wait.
  const auto deadline = base::Clock::now() + kInterruptTimeout;
  internal::AppEvent ev;
  // No context is passed because the caller's is already cancelled and would end the wait at once.
  // A timeout or the end of the subscription leaves the loop without an interrupt.
  while (sub->Wait(nullptr, deadline, &ev) == internal::Subscription::Next::kEvent) {
    if (ev.method != "turn/started" || !internal::EventMatchesTurn(ev, thread_id, "")) continue;
    const std::string turn_id = internal::EventTurnID(ev);
    if (turn_id.empty()) return;
    // The request needs a fresh context for the same reason. Its outcome is discarded, since
    // RunTurn returns the error of "turn/start" in either case.
    auto [ictx, cancel] = base::WithTimeout(base::Background(), kInterruptTimeout);
    (void)InterruptTurn(ictx, thread_id, turn_id);
    return;
  }
}

// Success means that the server answered the request. The turn's closing events still come through
// the subscription, which is why StreamTurn keeps reading afterwards.
base::Status AppServerExec::InterruptTurn(const base::Context& ctx, const std::string& thread_id,
                                          const std::string& turn_id) {
  Logf("app server: interrupting turn %s in thread %s", turn_id, thread_id);
  bj::value params = bj::object{{"threadId", thread_id}, {"turnId", turn_id}};
  return base::StatusOf(base::ErrorOf(Call(ctx, "turn/interrupt", &params)));
}

base::Status AppServerExec::StreamTurn(const base::Context& ctx, const std::string& thread_id,
                                       const std::string& turn_id,
                                       const internal::SubscriptionPtr& sub, const ExecQueue& out,
                                       const CodexExecArgs& args) {
  internal::LegacyLineState state;
  bool interrupted = false;
  // Cleared at the first cancellation. A cancelled context stays cancelled, so watching it further
  // would make each wait return kDone again and the remaining events would never be read.
  bool watch = true;
  // For a subscription that ends before the turn does: its own error outranks the cancellation.
  auto finish = [&]() -> base::Status {
    if (base::Error e = sub->Err()) return base::Unexpected(e);
    if (interrupted) return base::Unexpected(ctx.Err());
    return {};
  };
  while (true) {
    internal::AppEvent ev;
    switch (sub->Wait(watch ? &ctx : nullptr, std::nullopt, &ev)) {
      case internal::Subscription::Next::kDone: {
        watch = false;
        if (turn_id.empty()) return base::Unexpected(ctx.Err());
        auto [ictx, cancel] = base::WithTimeout(base::Background(), kInterruptTimeout);
        // If the interrupt fails, streaming stops with that error. If it succeeds, the loop goes
        // on, so lines sent while the turn winds down still reach the queue.
        VELNOR_RETURN_IF_ERROR(InterruptTurn(ictx, thread_id, turn_id));
        interrupted = true;
        continue;
      }
      case internal::Subscription::Next::kEnded:
        return finish();
      case internal::Subscription::Next::kTimeout:
        continue;
      case internal::Subscription::Next::kEvent:
        break;
    }
    VELNOR_ASSIGN_OR_RETURN(bool done,
                            HandleTurnEvent(ctx, ev, thread_id, turn_id, args, state, out));
    // An interrupted turn reports the context's error even though its final event arrived
    // normally.
    if (done) return interrupted ? base::Status(base::Unexpected(ctx.Err())) : base::Status();
  }
}

base::Result<internal::Translated> AppServerExec::Translate(
    const internal::AppEvent& ev, internal::LegacyLineState& state) const {
  VELNOR_ASSIGN_OR_RETURN(internal::Translated tr, internal::AppEventToLegacyLine(ev, state));
  // An event that can't be decoded is logged and passed over; only an error result from the
  // translation ends the stream.
  if (tr.skipped) Logf("app server: failed to decode %s: %v", ev.method, tr.skipped);
  return tr;
}

base::Result<bool> AppServerExec::HandleTurnEvent(
    const base::Context& ctx, const internal::AppEvent& ev, const std::string& thread_id,
    const std::string& turn_id, const CodexExecArgs& args, internal::LegacyLineState& state,
    const ExecQueue& out) {
  // Returns true once the turn is over. Events that don't match this thread and turn are ignored,
  // so they reach neither the handlers nor the queue.
  if (!internal::EventMatchesTurn(ev, thread_id, turn_id)) return false;
  // The handler runs right here in the stream loop, so later events wait until it returns. The
  // request is translated afterwards like other events, so the consumer can see it too.
  if (args.approval_handler && internal::IsApprovalMethod(ev.method)) {
    SubmitApproval(ctx, ev, args.approval_handler);
  }
  if (args.ask_user_handler && ev.method == "item/tool/requestUserInput") {
    SubmitAskUserResponse(ev, args.ask_user_handler);
  }
  VELNOR_ASSIGN_OR_RETURN(internal::Translated tr, Translate(ev, state));
  if (!tr.line.empty()) VELNOR_RETURN_IF_ERROR(SendLine(out, std::move(tr.line)));
  return tr.done;
}

// ---- approvals and questions ----

void AppServerExec::SubmitApproval(const base::Context& ctx, const internal::AppEvent& ev,
                                   const types::ApprovalHandler& handler) {
  // Failures in this function are logged and not returned, so a bad request or a failing handler
  // does not end the turn.
  if (ev.params == nullptr) {
    Logf("app server: failed to parse approval request: %v",
         base::NewError("unexpected end of JSON input"));
    return;
  }
  internal::ApprovalRequestParams p;
  if (base::Status st = internal::FromJson(*ev.params, &p); !st) {
    Logf("app server: failed to parse approval request: %v", st.error());
    return;
  }
  // The method prefix gives the default type. An embedded item overrides it when it names its own
  // type, and also supplies the id when the top-level one is empty.
  const bool file = ev.method.starts_with("item/fileChange/");
  std::string type = file ? "fileChange" : "commandExecution";
  std::string item_id = p.item_id;
  if (item_id.empty() && p.item) item_id = p.item->id;
  if (p.item && !p.item->type.empty()) type = p.item->type;
  if (item_id.empty()) return;
  base::Result<types::ApprovalDecision> decision = handler(types::ApprovalRequest{item_id, type});
  if (!decision) {
    Logf("app server: approval handler error: %v", decision.error());
    return;
  }
  // An empty decision sends nothing to the server.
  if (decision->empty()) return;
  // A request with an id is answered by a response to that id, in the server's words: "approved"
  // becomes "accept", "rejected" becomes "decline", and other decisions pass unchanged. Without an
  // id, the decision goes out below as a separate "approval/submit" call in the handler's own
  // wording.
  if (ev.id) {
    std::string d = *decision;
    if (d == "approved") d = "accept";
    if (d == "rejected") d = "decline";
    if (ev.method.ends_with("/requestApproval")) {
      base::Status sent = SendResponse(*ev.id, bj::object{{"decision", d}});
      if (!sent) Logf("app server: approval response error: %v", sent.error());
    }
    return;
  }
  bj::value pv = internal::ToJson(internal::ApprovalSubmitParams{*decision, item_id, p.thread_id});
  base::Result<std::string> r = Call(ctx, "approval/submit", &pv);
  if (!r) Logf("app server: approval submit error: %v", r.error());
}

void AppServerExec::SubmitAskUserResponse(const internal::AppEvent& ev,
                                          const types::AskUserHandler& handler) {
  // A response can be addressed only by the request's id, so the handler isn't asked when there is
  // none.
  if (!ev.id) return;
  types::AskUserRequest req;
  base::Status st =
      ev.params == nullptr
          ? base::Status(base::Unexpected(base::NewError("unexpected end of JSON input")))
          : types::FromJson(*ev.params, &req);
  if (!st) {
    Logf("app server: failed to parse request_user_input request: %v", st.error());
    return;
  }
  base::Result<types::AskUserResponse> resp = handler(req);
  if (!resp) {
    Logf("app server: request_user_input handler error: %v", resp.error());
    return;
  }
  if (resp->answers.empty()) return;
  base::Status sent = SendResponse(*ev.id, types::ToJson(*resp));
  if (!sent) Logf("app server: request_user_input response error: %v", sent.error());
}

// ---- models ----

base::Result<types::ModelListResponse> AppServerExec::ListModels(
    const base::Context& ctx, const types::ModelListParams& params) {
  // The catalogue can be asked for before any turn has run, so the server may have to be started
  // here.
  VELNOR_RETURN_IF_ERROR(EnsureStarted());
  bj::value p = types::ToJson(params);
  VELNOR_ASSIGN_OR_RETURN(std::string raw, Call(ctx, "model/list", &p));
  types::ModelListResponse resp;
  VELNOR_RETURN_IF_ERROR(internal::DecodeResult(raw, &resp));
  return resp;
}

}  // namespace velnor::codex
