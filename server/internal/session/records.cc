#include "server/internal/session/records.h"

#include <algorithm>

#include "lib/base/json.h"
#include "server/internal/agent/types/json_fields.h"

namespace velnor::session {

namespace json = boost::json;
namespace types = agent::types;
using base::json::Get;
using namespace agent::types::jsonf;

const base::Error kErrSessionNotFound = base::NewError("session not found");

namespace {

json::value TimeJson(const base::Time& t) { return json::value(t.Format()); }

// A time key; absent and null leave *out unchanged, a text that does not parse is an error.
base::Status GetTime(const json::object& o, std::string_view key, base::Time* out) {
  std::optional<std::string> text;
  VELNOR_RETURN_IF_ERROR(Get(o, key, &text));
  if (!text) return {};
  VELNOR_ASSIGN_OR_RETURN(*out, base::ParseTime(*text));
  return {};
}
base::Status GetOptTime(const json::object& o, std::string_view key,
                        std::optional<base::Time>* out) {
  std::optional<std::string> text;
  VELNOR_RETURN_IF_ERROR(Get(o, key, &text));
  if (!text) return {};
  VELNOR_ASSIGN_OR_RETURN(base::Time t, base::ParseTime(*text));
  *out = t;
  return {};
}

template <class T>
base::Status Decode(const json::value& j, T* out) {
  return FromJson(j, out);
}

}  // namespace

// ---- Exchange ----

json::value ToJson(const Exchange& v) {
  json::object o;
  o["seq"] = v.seq;
  Str(o, "role", v.role);
  PutStr(o, "agent", v.agent);
  PutStr(o, "model", v.model);
  PutStr(o, "model_display_name", v.model_display_name);
  PutStr(o, "mode", v.mode);
  PutStr(o, "effort", v.effort);
  PutStr(o, "fast_service", v.fast_service);
  Str(o, "content", v.content);
  if (v.token_usage) o["token_usage"] = types::ToJson(*v.token_usage);
  o["timestamp"] = TimeJson(v.timestamp);
  return o;
}

base::Status FromJson(const json::value& j, Exchange* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "Exchange"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "seq", &out->seq));
  VELNOR_RETURN_IF_ERROR(Get(*o, "role", &out->role));
  VELNOR_RETURN_IF_ERROR(Get(*o, "agent", &out->agent));
  VELNOR_RETURN_IF_ERROR(Get(*o, "model", &out->model));
  VELNOR_RETURN_IF_ERROR(Get(*o, "model_display_name", &out->model_display_name));
  VELNOR_RETURN_IF_ERROR(Get(*o, "mode", &out->mode));
  VELNOR_RETURN_IF_ERROR(Get(*o, "effort", &out->effort));
  VELNOR_RETURN_IF_ERROR(Get(*o, "fast_service", &out->fast_service));
  VELNOR_RETURN_IF_ERROR(Get(*o, "content", &out->content));
  VELNOR_RETURN_IF_ERROR(
      GetOptRecord(*o, "token_usage", &out->token_usage, Decode<types::TokenUsage>));
  VELNOR_RETURN_IF_ERROR(GetTime(*o, "timestamp", &out->timestamp));
  return {};
}

std::string ExchangeLine(const Exchange& v) {
  return base::json::Write(ToJson(v), {.escape_html = true});
}

// ---- RelatedFile, RelatedWorktree ----

json::value ToJson(const RelatedFile& v) {
  json::object o;
  PutStr(o, "root_id", v.root_id);
  PutStr(o, "repo_path", v.repo_path);
  PutStr(o, "repo_name", v.repo_name);
  PutStr(o, "repo_kind", v.repo_kind);
  Str(o, "path", v.path);
  PutStr(o, "head", v.head);
  Str(o, "relation", v.relation);
  o["created_by_session"] = v.created_by_session;
  return o;
}

base::Status FromJson(const json::value& j, RelatedFile* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "RelatedFile"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "root_id", &out->root_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "repo_path", &out->repo_path));
  VELNOR_RETURN_IF_ERROR(Get(*o, "repo_name", &out->repo_name));
  VELNOR_RETURN_IF_ERROR(Get(*o, "repo_kind", &out->repo_kind));
  VELNOR_RETURN_IF_ERROR(Get(*o, "path", &out->path));
  VELNOR_RETURN_IF_ERROR(Get(*o, "head", &out->head));
  VELNOR_RETURN_IF_ERROR(Get(*o, "relation", &out->relation));
  VELNOR_RETURN_IF_ERROR(Get(*o, "created_by_session", &out->created_by_session));
  return {};
}

json::value ToJson(const RelatedWorktree& v) {
  json::object o;
  Str(o, "root_id", v.root_id);
  Str(o, "path", v.path);
  PutStr(o, "branch", v.branch);
  PutStr(o, "head", v.head);
  o["updated_at"] = TimeJson(v.updated_at);
  return o;
}

base::Status FromJson(const json::value& j, RelatedWorktree* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "RelatedWorktree"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "root_id", &out->root_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "path", &out->path));
  VELNOR_RETURN_IF_ERROR(Get(*o, "branch", &out->branch));
  VELNOR_RETURN_IF_ERROR(Get(*o, "head", &out->head));
  VELNOR_RETURN_IF_ERROR(GetTime(*o, "updated_at", &out->updated_at));
  return {};
}

// ---- ExchangeList ----

ExchangeList::ExchangeList(std::vector<Exchange> items) : head_(items.size()), size_(items.size()) {
  for (const auto& e : items) max_seq_ = std::max(max_seq_, e.seq);
  if (!items.empty()) blocks_.push_back(std::make_shared<const Block>(std::move(items)));
}

void ExchangeList::push_back(Exchange e) {
  max_seq_ = std::max(max_seq_, e.seq);
  // Blocks never change once made (another list may be reading them): the last one is copied.
  auto block = std::make_shared<Block>();
  block->reserve(kBlock);
  if ((size_ - head_) % kBlock != 0) {
    *block = *blocks_.back();
    blocks_.pop_back();
  }
  block->push_back(std::move(e));
  blocks_.push_back(std::move(block));
  ++size_;
}

bool operator==(const ExchangeList& a, const ExchangeList& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// ---- Session ----

json::value ToJson(const Session& v) {
  json::object o;
  Str(o, "key", v.key);
  o["history_revision"] = v.history_revision;
  Str(o, "type", v.type);
  PutStr(o, "parent_session_key", v.parent_session_key);
  PutStr(o, "parent_tool_call_id", v.parent_tool_call_id);
  PutStr(o, "source", v.source);
  PutStr(o, "task_id", v.task_id);
  if (!v.agent_ctx_seq.empty()) {
    json::object seqs;
    for (const auto& [agent, n] : v.agent_ctx_seq) seqs[agent] = n;
    o["agent_ctx_seq"] = std::move(seqs);
  }
  PutStr(o, "model", v.model);
  PutStr(o, "shell", v.shell);
  PutBool(o, "plan_mode", v.plan_mode);
  Str(o, "name", v.name);
  json::array exchanges;
  exchanges.reserve(v.exchanges.size());
  for (const auto& e : v.exchanges) exchanges.push_back(ToJson(e));
  o["exchanges"] = std::move(exchanges);
  o["related_files"] = ListJson(v.related_files);
  if (v.related_worktree) o["related_worktree"] = ToJson(*v.related_worktree);
  o["last_context_window"] = types::ToJson(v.last_context_window);
  if (v.pinned_at) o["pinned_at"] = TimeJson(*v.pinned_at);
  o["created_at"] = TimeJson(v.created_at);
  o["updated_at"] = TimeJson(v.updated_at);
  if (v.closed_at) o["closed_at"] = TimeJson(*v.closed_at);
  return o;
}

base::Status FromJson(const json::value& j, Session* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "Session"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "key", &out->key));
  VELNOR_RETURN_IF_ERROR(Get(*o, "history_revision", &out->history_revision));
  VELNOR_RETURN_IF_ERROR(Get(*o, "type", &out->type));
  VELNOR_RETURN_IF_ERROR(Get(*o, "parent_session_key", &out->parent_session_key));
  VELNOR_RETURN_IF_ERROR(Get(*o, "parent_tool_call_id", &out->parent_tool_call_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "source", &out->source));
  VELNOR_RETURN_IF_ERROR(Get(*o, "task_id", &out->task_id));
  VELNOR_ASSIGN_OR_RETURN(const json::object* seqs,
                          OptObject(*o, "agent_ctx_seq", "map[string]int"));
  if (seqs != nullptr) {
    for (const auto& kv : *seqs) {
      int64_t n = 0;
      VELNOR_RETURN_IF_ERROR(Get(*seqs, kv.key(), &n));
      out->agent_ctx_seq[std::string(kv.key())] = n;
    }
  }
  VELNOR_RETURN_IF_ERROR(Get(*o, "model", &out->model));
  VELNOR_RETURN_IF_ERROR(Get(*o, "shell", &out->shell));
  VELNOR_RETURN_IF_ERROR(Get(*o, "plan_mode", &out->plan_mode));
  VELNOR_RETURN_IF_ERROR(Get(*o, "name", &out->name));
  if (auto it = o->find("exchanges"); it != o->end() && !it->value().is_null()) {
    std::vector<Exchange> exchanges;
    VELNOR_RETURN_IF_ERROR(GetList(*o, "exchanges", &exchanges, Decode<Exchange>));
    out->exchanges = std::move(exchanges);
  }
  VELNOR_RETURN_IF_ERROR(GetList(*o, "related_files", &out->related_files, Decode<RelatedFile>));
  VELNOR_RETURN_IF_ERROR(
      GetOptRecord(*o, "related_worktree", &out->related_worktree, Decode<RelatedWorktree>));
  VELNOR_RETURN_IF_ERROR(GetRecord(*o, "last_context_window", &out->last_context_window,
                                   Decode<types::ContextWindow>));
  VELNOR_RETURN_IF_ERROR(GetOptTime(*o, "pinned_at", &out->pinned_at));
  VELNOR_RETURN_IF_ERROR(GetTime(*o, "created_at", &out->created_at));
  VELNOR_RETURN_IF_ERROR(GetTime(*o, "updated_at", &out->updated_at));
  VELNOR_RETURN_IF_ERROR(GetOptTime(*o, "closed_at", &out->closed_at));
  return {};
}

// ---- AgentBinding ----

json::value ToJson(const AgentBinding& v) {
  json::object o;
  Str(o, "session_key", v.session_key);
  Str(o, "agent", v.agent);
  Str(o, "agent_session_id", v.agent_session_id);
  o["agent_ctx_seq"] = v.agent_ctx_seq;
  PutStr(o, "external_source_path", v.external_source_path);
  PutInt(o, "external_source_offset", v.external_source_offset);
  PutInt(o, "external_source_mtime_ns", v.external_source_mtime_ns);
  return o;
}

base::Status FromJson(const json::value& j, AgentBinding* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "AgentBinding"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "session_key", &out->session_key));
  VELNOR_RETURN_IF_ERROR(Get(*o, "agent", &out->agent));
  VELNOR_RETURN_IF_ERROR(Get(*o, "agent_session_id", &out->agent_session_id));
  VELNOR_RETURN_IF_ERROR(Get(*o, "agent_ctx_seq", &out->agent_ctx_seq));
  VELNOR_RETURN_IF_ERROR(Get(*o, "external_source_path", &out->external_source_path));
  VELNOR_RETURN_IF_ERROR(Get(*o, "external_source_offset", &out->external_source_offset));
  VELNOR_RETURN_IF_ERROR(Get(*o, "external_source_mtime_ns", &out->external_source_mtime_ns));
  return {};
}

// ---- ExchangeAux ----

json::value ToJson(const ExchangeAux& v) {
  json::object o;
  o["seq"] = v.seq;
  o["line"] = v.line;
  if (v.tool_call) o["toolcall"] = types::ToJson(*v.tool_call);
  PutStr(o, "thought", v.thought);
  PutStr(o, "thought_id", v.thought_id);
  if (v.todo) o["todo"] = types::ToJson(*v.todo);
  if (v.plan) o["plan"] = types::ToJson(*v.plan);
  if (v.compact) o["compact"] = types::ToJson(*v.compact);
  return o;
}

base::Status FromJson(const json::value& j, ExchangeAux* out) {
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, ObjectOf(j, "ExchangeAux"));
  VELNOR_RETURN_IF_ERROR(Get(*o, "seq", &out->seq));
  VELNOR_RETURN_IF_ERROR(Get(*o, "line", &out->line));
  VELNOR_RETURN_IF_ERROR(GetOptRecord(*o, "toolcall", &out->tool_call, Decode<types::ToolCall>));
  VELNOR_RETURN_IF_ERROR(Get(*o, "thought", &out->thought));
  VELNOR_RETURN_IF_ERROR(Get(*o, "thought_id", &out->thought_id));
  VELNOR_RETURN_IF_ERROR(GetOptRecord(*o, "todo", &out->todo, Decode<types::TodoUpdate>));
  VELNOR_RETURN_IF_ERROR(GetOptRecord(*o, "plan", &out->plan, Decode<types::PlanUpdate>));
  VELNOR_RETURN_IF_ERROR(GetOptRecord(*o, "compact", &out->compact, Decode<types::CompactNotice>));
  return {};
}

std::string ExchangeAuxLine(const ExchangeAux& v) {
  return base::json::Write(ToJson(v), {.escape_html = true});
}

json::value ToJson(const AuxBySeq& v) {
  json::object o;
  for (const auto& [seq, recs] : v) o[std::to_string(seq)] = ListJson(recs);
  return o;
}

}  // namespace velnor::session
