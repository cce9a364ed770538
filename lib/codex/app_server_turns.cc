// Turns on the app server: making sure the thread is loaded, the thread and turn parameters,
// the stream loop with interrupts, approvals and questions, and the model catalogue.
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/codex/internal/app_server.h"
#include "lib/codex/types/internal/json_util.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;

constexpr auto kInterruptTimeout = std::chrono::seconds(5);

bool IsApprovalMethod(std::string_view m) {
  return m == "item/commandExecution/requestApproval" || m == "item/fileChange/requestApproval" ||
         m == "item/commandExecution/approvalRequested" || m == "item/fileChange/approvalRequested";
}

void PutServiceTier(bj::object& o, std::string_view fast_service) {
  const std::string fs = internal::Trim(fast_service);
  if (fs == "on") o["serviceTier"] = "fast";
  if (fs == "off") o["serviceTier"] = nullptr;
}

void AppendInputItem(bj::array& out, const types::UserInput& in) {
  const std::string& t = in.type;
  if (t == "text") {
    if (!in.text.empty()) out.push_back(bj::object{{"type", "text"}, {"text", in.text}});
  } else if (t == "image") {
    const std::string& u = !in.url.empty() ? in.url : in.path;
    if (!u.empty()) out.push_back(bj::object{{"type", "image"}, {"url", u}});
  } else if (t == "localImage" || t == "local_image") {
    if (!in.path.empty()) out.push_back(bj::object{{"type", "localImage"}, {"path", in.path}});
  } else if (t == "skill") {
    const std::string& n = !in.name.empty() ? in.name : in.text;
    if (!n.empty()) out.push_back(bj::object{{"type", "skill"}, {"name", n}});
  } else if (t == "mention") {
    const std::string& x = !in.text.empty() ? in.text : in.name;
    if (!x.empty()) out.push_back(bj::object{{"type", "mention"}, {"text", x}});
  }
}

base::Result<std::optional<bj::value>> LoadOutputSchema(const std::string& path) {
  if (path.empty()) return std::optional<bj::value>();
  VELNOR_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(data));
  return std::optional<bj::value>(std::move(v));
}

}  // namespace

// ---- parameters ----

std::optional<types::CollaborationMode> BuildCollaborationMode(
    const std::optional<types::CollaborationMode>& mode, std::string_view model,
    std::string_view effort) {
  if (!mode) return std::nullopt;
  types::CollaborationMode out = *mode;
  if (internal::Trim(out.settings.model).empty()) out.settings.model = internal::Trim(model);
  if (!out.settings.reasoning_effort && !internal::Trim(effort).empty()) {
    out.settings.reasoning_effort = std::string(effort);
  }
  if (out.settings.reasoning_effort) {
    out.settings.reasoning_effort =
        NormalizeReasoningEffortValueForModel(out.settings.model, *out.settings.reasoning_effort);
  }
  return out;
}

void AppendThreadContextParams(bj::object& p, const std::string& provider, const CodexExecArgs& a) {
  if (!a.model.empty()) p["model"] = a.model;
  if (!provider.empty()) p["modelProvider"] = provider;
  PutServiceTier(p, a.fast_service);
  if (!a.working_directory.empty()) p["cwd"] = a.working_directory;
  if (!a.developer_instructions.empty()) p["developerInstructions"] = a.developer_instructions;
  if (!a.approval_policy.empty()) p["approvalPolicy"] = a.approval_policy;
  if (!a.sandbox_mode.empty()) p["sandbox"] = a.sandbox_mode;
  if (a.collaboration_mode) {
    p["collaborationMode"] = types::ToJson(
        *BuildCollaborationMode(a.collaboration_mode, a.model, a.model_reasoning_effort));
  }
}

bj::array BuildInputItems(const CodexExecArgs& a) {
  bj::array out;
  if (!a.input_items.empty()) {
    for (const types::UserInput& in : a.input_items) AppendInputItem(out, in);
  } else if (!a.input.empty()) {
    AppendInputItem(out, types::UserInput{.type = "text", .text = a.input});
  }
  for (const std::string& img : a.images) {
    if (!img.empty()) out.push_back(bj::object{{"type", "localImage"}, {"path", img}});
  }
  return out;
}

std::optional<bj::object> BuildSandboxPolicy(const CodexExecArgs& a) {
  std::string type;
  if (a.sandbox_mode == "read-only") type = "readOnly";
  if (a.sandbox_mode == "workspace-write") type = "workspaceWrite";
  if (a.sandbox_mode == "danger-full-access") type = "dangerFullAccess";
  if (type.empty()) return std::nullopt;
  // The program reads networkAccess of these policies as a JSON boolean; the texts "enabled"
  // and "disabled" are refused and would fail every turn.
  bj::object p{{"type", type}, {"networkAccess", a.network_access_enabled}};
  if (!a.working_directory.empty() || !a.additional_directories.empty()) {
    bj::array roots;
    if (!a.working_directory.empty()) roots.push_back(bj::string(a.working_directory));
    for (const std::string& d : a.additional_directories) {
      if (!d.empty()) roots.push_back(bj::string(d));
    }
    p["writableRoots"] = std::move(roots);
  }
  return p;
}

base::Result<bj::object> BuildTurnParams(const std::string& thread_id, const CodexExecArgs& a) {
  bj::object p{{"threadId", thread_id}, {"input", BuildInputItems(a)}, {"stream", true}};
  if (!a.model.empty()) p["model"] = a.model;
  PutServiceTier(p, a.fast_service);
  if (!a.model_reasoning_effort.empty()) p["effort"] = a.model_reasoning_effort;
  if (!a.working_directory.empty()) p["cwd"] = a.working_directory;
  if (auto sp = BuildSandboxPolicy(a)) p["sandboxPolicy"] = std::move(*sp);
  // Sent as given, as in thread/start: the program knows only these spellings and refuses the
  // camel-case forms ("unknown variant `unlessTrusted`"), which would fail the turn.
  if (!a.approval_policy.empty()) p["approvalPolicy"] = a.approval_policy;
  if (a.collaboration_mode) {
    p["collaborationMode"] = types::ToJson(
        *BuildCollaborationMode(a.collaboration_mode, a.model, a.model_reasoning_effort));
  }
  if (!a.output_schema_file.empty()) {
    VELNOR_ASSIGN_OR_RETURN(std::optional<bj::value> schema,
                            LoadOutputSchema(a.output_schema_file));
    if (schema) p["outputSchema"] = std::move(*schema);
  }
  return base::json::SortedKeys(p);
}

// ---- threads ----

base::Result<std::string> AppServerExec::CurrentModelProvider(const base::Context& ctx,
                                                              const std::string& cwd) {
  bj::object p{{"includeLayers", false}};
  if (!cwd.empty()) p["cwd"] = cwd;
  bj::value params = base::json::SortedKeys(p);
  base::Result<std::string> raw = Call(ctx, "config/read", &params);
  if (!raw) {
    return base::Unexpected(
        base::Errorf("failed to read current Codex config for thread resume: %w", raw.error()));
  }
  auto parse_err = [](const base::Error& e) {
    return base::Unexpected(
        base::Errorf("failed to parse current Codex config for thread resume: %w", e));
  };
  base::Result<bj::value> v = base::json::Parse(raw->empty() ? "null" : *raw);
  if (!v) return parse_err(v.error());
  types::ConfigReadResponse resp;
  base::Status st = types::FromJson(*v, &resp);
  if (!st) return parse_err(st.error());
  std::string provider = internal::Trim(resp.config.model_provider.value_or(""));
  return provider.empty() ? std::string("openai") : provider;
}

base::Result<bj::object> AppServerExec::BuildThreadResumeParams(const base::Context& ctx,
                                                                const std::string& thread_id,
                                                                const CodexExecArgs& a) {
  bj::object p{{"threadId", thread_id}};
  std::string provider = internal::Trim(a.model_provider);
  if (provider.empty()) {
    VELNOR_ASSIGN_OR_RETURN(provider, CurrentModelProvider(ctx, a.working_directory));
  }
  AppendThreadContextParams(p, provider, a);
  return base::json::SortedKeys(p);
}

base::Result<AppServerExec::ThreadRef> AppServerExec::EnsureThread(const base::Context& ctx,
                                                                   const CodexExecArgs& in) {
  CodexExecArgs a = in;
  a.model_reasoning_effort =
      NormalizeReasoningEffortValueForModel(a.model, a.model_reasoning_effort);
  if (a.thread_id && !a.thread_id->empty()) {
    const std::string id = *a.thread_id;
    if (KnowsThread(id)) return ThreadRef{id, false};
    VELNOR_ASSIGN_OR_RETURN(bj::object p, BuildThreadResumeParams(ctx, id, a));
    bj::value params = std::move(p);
    VELNOR_RETURN_IF_ERROR(Call(ctx, "thread/resume", &params));
    std::lock_guard lock(known_mu_);
    known_threads_.insert(id);
    return ThreadRef{id, false};
  }
  bj::object p;
  AppendThreadContextParams(p, a.model_provider, a);
  bj::value params = base::json::SortedKeys(p);
  VELNOR_ASSIGN_OR_RETURN(std::string raw, Call(ctx, "thread/start", &params));
  const std::string id = internal::ExtractThreadID(raw);
  if (id.empty()) return base::Unexpected(base::NewError("app server did not return thread id"));
  std::lock_guard lock(known_mu_);
  known_threads_.insert(id);
  return ThreadRef{id, true};
}

// ---- turns ----

ExecQueue AppServerExec::Run(CodexExecArgs args) {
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
  if (turn_id.empty()) Logf("app server: missing turn id in response");
  return turn_id;
}

base::Status AppServerExec::RunTurn(const ExecQueue& out, const CodexExecArgs& in) {
  VELNOR_RETURN_IF_ERROR(EnsureStarted());
  CodexExecArgs args = in;
  args.model_reasoning_effort =
      NormalizeReasoningEffortValueForModel(args.model, args.model_reasoning_effort);
  const base::Context ctx = args.context.value_or(base::Background());
  VELNOR_ASSIGN_OR_RETURN(ThreadRef thread, EnsureThread(ctx, args));
  if (thread.created) {
    VELNOR_RETURN_IF_ERROR(SendLine(
        out, internal::WriteLine(bj::object{{"threadId", thread.id}, {"type", "thread.started"}})));
  }
  internal::SubscriptionPtr sub = Subscribe(thread.id);
  struct Unsub {
    AppServerExec* self;
    internal::SubscriptionPtr sub;
    ~Unsub() { self->Unsubscribe(sub); }
  } unsub{this, sub};
  VELNOR_ASSIGN_OR_RETURN(std::string turn_id, StartTurn(ctx, thread.id, args));
  return StreamTurn(ctx, thread.id, turn_id, sub, out, args);
}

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
  bool watch = true;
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
    if (done) return interrupted ? base::Status(base::Unexpected(ctx.Err())) : base::Status();
  }
}

base::Result<internal::Translated> AppServerExec::Translate(
    const internal::AppEvent& ev, internal::LegacyLineState& state) const {
  VELNOR_ASSIGN_OR_RETURN(internal::Translated tr, internal::AppEventToLegacyLine(ev, state));
  if (tr.skipped) Logf("app server: failed to decode %s: %v", ev.method, tr.skipped);
  return tr;
}

base::Result<bool> AppServerExec::HandleTurnEvent(
    const base::Context& ctx, const internal::AppEvent& ev, const std::string& thread_id,
    const std::string& turn_id, const CodexExecArgs& args, internal::LegacyLineState& state,
    const ExecQueue& out) {
  if (!internal::EventMatchesTurn(ev, thread_id, turn_id)) return false;
  if (args.approval_handler && IsApprovalMethod(ev.method)) {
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
  namespace ti = types::internal;
  if (ev.params == nullptr) {
    Logf("app server: failed to parse approval request: %v",
         base::NewError("unexpected end of JSON input"));
    return;
  }
  base::Result<bj::object> p = internal::ParamsObject(ev);
  std::string thread, item_id, nested_id, nested_type;
  base::Status st = p ? base::Status() : base::Status(base::Unexpected(p.error()));
  bool has_item = false;
  if (st) st = base::json::Get(*p, "threadId", &thread);
  if (st) st = base::json::Get(*p, "itemId", &item_id);
  if (st) {
    base::Result<const bj::object*> item = ti::GetObjectStrict(*p, "item");
    if (!item) {
      st = base::Unexpected(item.error());
    } else if (*item != nullptr) {
      has_item = true;
      st = base::json::Get(**item, "id", &nested_id);
      if (st) st = base::json::Get(**item, "type", &nested_type);
    }
  }
  if (!st) {
    Logf("app server: failed to parse approval request: %v", st.error());
    return;
  }
  const bool file = ev.method.starts_with("item/fileChange/");
  std::string type = file ? "fileChange" : "commandExecution";
  if (item_id.empty() && has_item) item_id = nested_id;
  if (has_item && !nested_type.empty()) type = nested_type;
  if (item_id.empty()) return;
  base::Result<types::ApprovalDecision> decision = handler(types::ApprovalRequest{item_id, type});
  if (!decision) {
    Logf("app server: approval handler error: %v", decision.error());
    return;
  }
  if (decision->empty()) return;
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
  bj::object params{{"decision", *decision}, {"itemId", item_id}};
  if (!thread.empty()) params["threadId"] = thread;
  bj::value pv = std::move(params);
  base::Result<std::string> r = Call(ctx, "approval/submit", &pv);
  if (!r) Logf("app server: approval submit error: %v", r.error());
}

void AppServerExec::SubmitAskUserResponse(const internal::AppEvent& ev,
                                          const types::AskUserHandler& handler) {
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
  VELNOR_RETURN_IF_ERROR(EnsureStarted());
  bj::value p = types::ToJson(params);
  VELNOR_ASSIGN_OR_RETURN(std::string raw, Call(ctx, "model/list", &p));
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(raw.empty() ? "null" : raw));
  types::ModelListResponse resp;
  VELNOR_RETURN_IF_ERROR(types::FromJson(v, &resp));
  return resp;
}

}  // namespace velnor::codex
