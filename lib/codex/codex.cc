/*
 * Builds one transport from the options and passes client calls to it. The transport is kept as a
 * plain Exec in exec_ and handed to the Thread objects made here; calls beyond that interface go
 * through a dynamic_cast, so a transport lacking the capability yields an error, or a neutral
 * value for the process queries and Close. Typed requests run through AppServerRPCTyped into
 * AppServerRPC, and the reply comes back through a decoder. Forking is the longest path: it may
 * read the source thread, forks it, checks the copy and rolls surplus turns back.
 */
#include "lib/codex/codex.h"

#include <boost/json/value.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/codex/internal/app_server.h"
#include "lib/codex/internal/common.h"
#include "lib/codex/internal/exec_transport.h"
#include "lib/codex/internal/messages.h"
#include "lib/codex/internal/slash.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;

std::vector<std::vector<std::string>> ItemsOf(const std::vector<internal::ForkTurn>& turns) {
  std::vector<std::vector<std::string>> out;
  for (const internal::ForkTurn& t : turns) out.push_back(t.items);
  return out;
}

base::Error AppServerOnly() {
  return base::NewError("app-server RPC is only supported by app-server transport");
}

}  // namespace

// A generic message item counts only when its role is user. Text that does not parse, or is not an
// object, counts as no user message instead of raising an error.
bool IsUserMessageItem(std::string_view raw) {
  base::Result<bj::value> v = base::json::Parse(raw, {.allow_invalid_utf8 = true});
  internal::ItemRole item;
  if (!v || !v->is_object() || !internal::FromJson(*v, &item)) return false;
  const std::string t = base::ToLower(base::TrimSpace(item.type));
  if (t == "usermessage" || t == "user_message") return true;
  return t == "message" && base::EqualFold(base::TrimSpace(item.role), "user");
}

// Adds up user messages from the first turn until the total passes n; that turn holds ordinal n,
// and it and all later turns are counted for removal. With three turns of one user message each
// and n = 1, the total reaches 2 at index 1, so the result is 3 - 1 = 2 and one turn stays. A
// history with at most n user messages gives 0.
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
  internal::ThreadParams p = internal::ThreadOptionsContext(o);
  p.thread_id = base::Trimmed(source);
  p.last_turn_id = last_turn_id;
  const std::string effort = base::Trimmed(
      NormalizeReasoningEffortValueForModel(base::Trimmed(o.model), o.model_reasoning_effort));
  // Set after the thread options have filled config, so a non-empty effort replaces any entry
  // under this key and an empty one leaves config as it was.
  if (!effort.empty()) p.config["model_reasoning_effort"] = effort;
  return base::json::SortedKeys(internal::ToJson(p));
}

// Any transport name other than empty or app-server selects CodexExec. The body must read
// options_, because options has already been moved from.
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

// Close runs even while other holders share exec_, so a Thread that outlives this object may be
// left with a closed transport. The status is dropped because a destructor cannot return it.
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

// Without a decoder the reply text is dropped unparsed and only request errors are reported. The
// value given to decode is a local of this call, so a decoder must copy out what it keeps.
base::Status Codex::AppServerRPCTyped(const base::Context& ctx, std::string_view method,
                                      const bj::value* params, const ResultDecoder& decode) {
  VELNOR_ASSIGN_OR_RETURN(std::string raw, AppServerRPC(ctx, method, params));
  if (!decode) return {};
  if (raw.empty()) return base::Unexpected(base::NewError("unexpected end of JSON input"));
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(raw, {.allow_invalid_utf8 = true}));
  return decode(v);
}

// Turns an ordinal into the id of the last turn to keep where it can, forks at that id, then rolls
// back what the copy has beyond it. With four turns of one user message each and N = 2, k = 2 and
// stay = 2, so last is the id at index 1; if the copy still holds four turns, d = 4 - 1 - 1 = 2
// are rolled back.
base::Result<Thread> Codex::ForkThread(const base::Context& ctx, std::string_view source_in,
                                       const ThreadForkOptions& o) {
  const std::string source = base::Trimmed(source_in);
  if (source.empty()) return base::Unexpected(base::NewError("source thread id required"));
  std::string last = base::Trimmed(o.last_turn_id);
  const std::optional<int64_t> n = o.truncate_before_nth_user_message;
  auto read_turns = [&](const std::string& id) -> base::Result<std::vector<internal::ForkTurn>> {
    bj::value p = bj::object{{"includeTurns", true}, {"threadId", id}};
    internal::ForkThread thread;
    auto decode = [&](const bj::value& v) { return internal::FromJson(v, &thread); };
    VELNOR_RETURN_IF_ERROR(AppServerRPCTyped(ctx, "thread/read", &p, decode));
    return std::move(thread.turns);
  };
  if (n) {
    if (!last.empty()) {
      return base::Unexpected(
          base::NewError("LastTurnID and TruncateBeforeNthUserMessage are mutually exclusive"));
    }
    if (*n < 0) return base::Unexpected(base::NewError("truncate user ordinal must be >= 0"));
    // For N = 0, or when stay comes out as 0, there is no earlier turn to name: last stays empty
    // and the ordinal is applied to the copy after the fork.
    if (*n > 0) {
      VELNOR_ASSIGN_OR_RETURN(std::vector<internal::ForkTurn> src, read_turns(source));
      VELNOR_ASSIGN_OR_RETURN(int64_t k, RollbackTurnsAfterUserOrdinal(ItemsOf(src), *n));
      const int64_t stay = static_cast<int64_t>(src.size()) - k;
      if (stay > 0) last = base::Trimmed(src[stay - 1].id);
    }
  }
  if (dynamic_cast<AppServerRPCExec*>(exec_.get()) == nullptr) {
    return base::Unexpected(AppServerOnly());
  }
  bj::value params = BuildThreadForkParams(source, last, o.thread_options);
  internal::ForkThread fork;
  auto decode_fork = [&](const bj::value& v) { return internal::FromJson(v, &fork); };
  VELNOR_RETURN_IF_ERROR(AppServerRPCTyped(ctx, "thread/fork", &params, decode_fork));
  const std::string new_id = base::Trimmed(fork.id);
  std::vector<internal::ForkTurn>& turns = fork.turns;
  // An id equal to the source must be refused here, because the rollback below would then remove
  // turns from the source thread itself.
  if (new_id.empty() || new_id == source) {
    return base::Unexpected(base::NewError("thread/fork did not return a new thread id"));
  }
  if (!last.empty() || n) {
    // A fork reply may carry no turns, so they are read from the new thread. If that gives none
    // either, both branches below end in an error.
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
      // i is the index of the last turn to keep; 0 turns after it means the copy already ends
      // there and no rollback is sent.
      d = static_cast<int64_t>(turns.size() - i - 1);
    } else {
      VELNOR_ASSIGN_OR_RETURN(d, RollbackTurnsAfterUserOrdinal(ItemsOf(turns), *n));
    }
    if (d > 0) {
      bj::value rp = bj::object{{"numTurns", d}, {"threadId", new_id}};
      auto check = [](const bj::value& v) {
        return base::StatusOf(base::ErrorOf(base::json::AsObject(v, "object")));
      };
      VELNOR_RETURN_IF_ERROR(AppServerRPCTyped(ctx, "thread/rollback", &rp, check));
    }
  }
  return Thread(exec_, options_, new_id, o.thread_options);
}

base::Result<types::StreamedTurn> Codex::SubscribeThreadEvents(const base::Context& ctx,
                                                               std::string thread_id,
                                                               types::ThreadOptions options) {
  // This Thread only carries the id and options into the subscription and is destroyed on return,
  // so the stream must not refer to it.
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

// A transport that exposes no process also gives false, so false alone does not prove that a
// process is running.
bool Codex::ProcessEnded() const {
  auto* p = dynamic_cast<ProcessIDExec*>(exec_.get());
  return p != nullptr && p->ProcessEnded();
}

// The destructor calls this again after an explicit Close, so the transport has to accept a second
// call.
base::Status Codex::Close() {
  auto* c = dynamic_cast<CloseableExec*>(exec_.get());
  return c == nullptr ? base::Status() : c->Close();
}

}  // namespace velnor::codex
