#include "lib/codex/codex.h"

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/codex/internal/app_server.h"
#include "lib/codex/internal/common.h"
#include "lib/codex/internal/exec_transport.h"
#include "lib/codex/internal/slash.h"
#include "lib/codex/types/internal/json_util.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;

struct ForkTurn {
  std::string id;
  std::vector<std::string> items;
};

base::Status DecodeTurns(const bj::object& thread, std::vector<ForkTurn>* out) {
  VELNOR_ASSIGN_OR_RETURN(const bj::array* turns, types::internal::GetArrayStrict(thread, "turns"));
  if (turns == nullptr) return {};
  for (const bj::value& t : *turns) {
    if (!t.is_object()) continue;
    ForkTurn ft;
    VELNOR_RETURN_IF_ERROR(base::json::Get(t.as_object(), "id", &ft.id));
    if (const bj::array* items = base::json::GetArray(t.as_object(), "items")) {
      for (const bj::value& i : *items) ft.items.push_back(base::json::Write(i));
    }
    out->push_back(std::move(ft));
  }
  return {};
}

std::vector<std::vector<std::string>> ItemsOf(const std::vector<ForkTurn>& turns) {
  std::vector<std::vector<std::string>> out;
  for (const ForkTurn& t : turns) out.push_back(t.items);
  return out;
}

base::Error AppServerOnly() {
  return base::NewError("app-server RPC is only supported by app-server transport");
}

}  // namespace

bool IsUserMessageItem(std::string_view raw) {
  base::Result<bj::value> v = base::json::Parse(raw, {.allow_invalid_utf8 = true});
  if (!v || !v->is_object()) return false;
  std::string type, role;
  if (!base::json::Get(v->as_object(), "type", &type) ||
      !base::json::Get(v->as_object(), "role", &role)) {
    return false;
  }
  const std::string t = base::ToLower(base::TrimSpace(type));
  if (t == "usermessage" || t == "user_message") return true;
  return t == "message" && base::EqualFold(base::TrimSpace(role), "user");
}

base::Result<int64_t> RollbackTurnsAfterUserOrdinal(
    const std::vector<std::vector<std::string>>& turns, int64_t n) {
  if (n < 0) return base::Unexpected(base::NewError("truncate user ordinal must be >= 0"));
  if (turns.empty()) {
    return base::Unexpected(base::NewError("thread/fork did not return turns for truncate"));
  }
  int64_t users = 0;
  for (size_t i = 0; i < turns.size(); ++i) {
    for (const std::string& item : turns[i]) {
      if (IsUserMessageItem(item)) ++users;
    }
    if (users > n) return static_cast<int64_t>(turns.size() - i);
  }
  return 0;
}

bj::object BuildThreadForkParams(std::string_view source, std::string_view last_turn_id,
                                 const types::ThreadOptions& o) {
  bj::object p{{"threadId", internal::Trim(source)}};
  if (!last_turn_id.empty()) p["lastTurnId"] = last_turn_id;
  auto put = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) p[key] = v;
  };
  put("model", internal::Trim(o.model));
  put("modelProvider", internal::Trim(o.model_provider));
  put("cwd", internal::Trim(o.working_directory));
  put("developerInstructions", internal::Trim(o.developer_instructions));
  put("approvalPolicy", o.approval_policy);
  put("sandbox", o.sandbox_mode);
  const std::string fs = internal::Trim(o.fast_service);
  if (fs == "on") p["serviceTier"] = "fast";
  if (fs == "off") p["serviceTier"] = nullptr;
  const std::string effort = internal::Trim(
      NormalizeReasoningEffortValueForModel(internal::Trim(o.model), o.model_reasoning_effort));
  if (!effort.empty()) p["config"] = bj::object{{"model_reasoning_effort", effort}};
  return base::json::SortedKeys(p);
}

Codex::Codex(types::CodexOptions options) : options_(std::move(options)) {
  if (options_.transport.empty() || options_.transport == "app-server") {
    auto a = std::make_shared<AppServerExec>(
        options_.app_server_path_override, options_.app_server_args, options_.env,
        options_.base_url, options_.client_info, options_.api_key);
    if (options_.verbose) a->EnableVerbose(options_.verbose_writer);
    exec_ = a;
  } else {
    auto e = std::make_shared<CodexExec>(options_.codex_path_override, options_.env);
    if (options_.verbose) e->EnableVerbose(options_.verbose_writer);
    exec_ = e;
  }
}

Codex::~Codex() { (void)Close(); }

std::unique_ptr<Codex> NewCodex(types::CodexOptions options) {
  return std::make_unique<Codex>(std::move(options));
}

Thread Codex::StartThread(types::ThreadOptions options) {
  return Thread(exec_, options_, std::nullopt, std::move(options));
}

Thread Codex::ResumeThread(std::string thread_id, types::ThreadOptions options) {
  return Thread(exec_, options_, std::move(thread_id), std::move(options));
}

base::Result<std::string> Codex::AppServerRPC(const base::Context& ctx, std::string_view method,
                                              const bj::value* params) {
  auto* rpc = dynamic_cast<AppServerRPCExec*>(exec_.get());
  if (rpc == nullptr) return base::Unexpected(AppServerOnly());
  return rpc->RPCCall(ctx, method, params);
}

base::Status Codex::AppServerRPCTyped(const base::Context& ctx, std::string_view method,
                                      const bj::value* params, const ResultDecoder& decode) {
  VELNOR_ASSIGN_OR_RETURN(std::string raw, AppServerRPC(ctx, method, params));
  if (!decode) return {};
  if (raw.empty()) return base::Unexpected(base::NewError("unexpected end of JSON input"));
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(raw, {.allow_invalid_utf8 = true}));
  return decode(v);
}

base::Result<Thread> Codex::ForkThread(const base::Context& ctx, std::string_view source_in,
                                       const ThreadForkOptions& o) {
  const std::string source = internal::Trim(source_in);
  if (source.empty()) return base::Unexpected(base::NewError("source thread id required"));
  std::string last = internal::Trim(o.last_turn_id);
  const std::optional<int64_t> n = o.truncate_before_nth_user_message;
  auto read_turns = [&](const std::string& id) -> base::Result<std::vector<ForkTurn>> {
    bj::value p = bj::object{{"includeTurns", true}, {"threadId", id}};
    std::vector<ForkTurn> turns;
    auto decode = [&](const bj::value& v) -> base::Status {
      VELNOR_ASSIGN_OR_RETURN(const bj::object* r, base::json::AsObject(v, "object"));
      VELNOR_ASSIGN_OR_RETURN(const bj::object* t, types::internal::GetObjectStrict(*r, "thread"));
      return t == nullptr ? base::Status() : DecodeTurns(*t, &turns);
    };
    VELNOR_RETURN_IF_ERROR(AppServerRPCTyped(ctx, "thread/read", &p, decode));
    return turns;
  };
  if (n) {
    if (!last.empty()) {
      return base::Unexpected(
          base::NewError("LastTurnID and TruncateBeforeNthUserMessage are mutually exclusive"));
    }
    if (*n < 0) return base::Unexpected(base::NewError("truncate user ordinal must be >= 0"));
    if (*n > 0) {
      VELNOR_ASSIGN_OR_RETURN(std::vector<ForkTurn> src, read_turns(source));
      VELNOR_ASSIGN_OR_RETURN(int64_t k, RollbackTurnsAfterUserOrdinal(ItemsOf(src), *n));
      const int64_t stay = static_cast<int64_t>(src.size()) - k;
      if (stay > 0) last = internal::Trim(src[stay - 1].id);
    }
  }
  if (dynamic_cast<AppServerRPCExec*>(exec_.get()) == nullptr) {
    return base::Unexpected(AppServerOnly());
  }
  bj::value params = BuildThreadForkParams(source, last, o.thread_options);
  std::string new_id;
  std::vector<ForkTurn> turns;
  auto decode_fork = [&](const bj::value& v) -> base::Status {
    VELNOR_ASSIGN_OR_RETURN(const bj::object* r, base::json::AsObject(v, "object"));
    VELNOR_ASSIGN_OR_RETURN(const bj::object* t, types::internal::GetObjectStrict(*r, "thread"));
    if (t == nullptr) return base::Status();
    VELNOR_RETURN_IF_ERROR(base::json::Get(*t, "id", &new_id));
    return DecodeTurns(*t, &turns);
  };
  VELNOR_RETURN_IF_ERROR(AppServerRPCTyped(ctx, "thread/fork", &params, decode_fork));
  new_id = internal::Trim(new_id);
  if (new_id.empty() || new_id == source) {
    return base::Unexpected(base::NewError("thread/fork did not return a new thread id"));
  }
  if (!last.empty() || n) {
    if (turns.empty()) {
      VELNOR_ASSIGN_OR_RETURN(turns, read_turns(new_id));
    }
    int64_t d = 0;
    if (!last.empty()) {
      size_t i = 0;
      while (i < turns.size() && turns[i].id != last) ++i;
      if (i == turns.size()) {
        return base::Unexpected(
            base::NewError("forked history is missing the requested last turn"));
      }
      d = static_cast<int64_t>(turns.size() - i - 1);
    } else {
      VELNOR_ASSIGN_OR_RETURN(d, RollbackTurnsAfterUserOrdinal(ItemsOf(turns), *n));
    }
    if (d > 0) {
      bj::value rp = bj::object{{"numTurns", d}, {"threadId", new_id}};
      auto check = [](const bj::value& v) -> base::Status {
        VELNOR_ASSIGN_OR_RETURN(const bj::object* r, base::json::AsObject(v, "object"));
        (void)r;
        return base::Status();
      };
      VELNOR_RETURN_IF_ERROR(AppServerRPCTyped(ctx, "thread/rollback", &rp, check));
    }
  }
  return Thread(exec_, options_, new_id, o.thread_options);
}

base::Result<types::StreamedTurn> Codex::SubscribeThreadEvents(const base::Context& ctx,
                                                               std::string thread_id,
                                                               types::ThreadOptions options) {
  Thread t(exec_, options_, std::move(thread_id), std::move(options));
  return t.SubscribeEvents(ctx);
}

base::Result<types::ModelListResponse> Codex::ListModels(const base::Context& ctx,
                                                         const types::ModelListParams& params) {
  auto* m = dynamic_cast<ModelListExec*>(exec_.get());
  if (m == nullptr) {
    return base::Unexpected(base::NewError("model list is only supported by app-server transport"));
  }
  return m->ListModels(ctx, params);
}

base::Result<types::ConfigReadResponse> Codex::ReadConfig(const base::Context& ctx,
                                                          bool include_layers,
                                                          std::string working_directory) {
  bj::value p =
      types::ToJson(types::ConfigReadParams{include_layers, std::move(working_directory)});
  types::ConfigReadResponse resp;
  VELNOR_RETURN_IF_ERROR(AppServerRPCTyped(ctx, "config/read", &p, &resp));
  return resp;
}

base::Result<LoginQueue> Codex::LoginChatGPTDeviceCode(const base::Context& ctx) {
  auto* l = dynamic_cast<LoginExec*>(exec_.get());
  if (l == nullptr) {
    return base::Unexpected(
        base::NewError("ChatGPT device-code login is only supported by app-server transport"));
  }
  return l->LoginChatGPTDeviceCode(ctx);
}

std::vector<types::SlashCommandInfo> Codex::SupportedSlashCommands() const {
  return BuiltinSlashCommands();
}

int64_t Codex::ProcessID() const {
  auto* p = dynamic_cast<ProcessIDExec*>(exec_.get());
  return p == nullptr ? 0 : p->ProcessID();
}

base::Status Codex::Close() {
  auto* c = dynamic_cast<CloseableExec*>(exec_.get());
  return c == nullptr ? base::Status() : c->Close();
}

}  // namespace velnor::codex
