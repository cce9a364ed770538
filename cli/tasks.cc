/*
 * Turns a task operation from the command line into an HTTP request to the service and copies the
 * reply to the output. HandleTaskOperation drives it: it reads the token for the address, swaps a
 * task number for the task's id with a lookup request, and lets Call or GroupCall pick method and
 * path. Only for POST and PATCH does it then read a JSON object from standard input. The token has
 * to come first because the lookup needs it too, and the lookup precedes Call because the id
 * becomes part of the path.
 */
#include "cli/internal/tasks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "cli/internal/client.h"
#include "lib/base/format.h"
#include "lib/base/json.h"
#include "lib/base/numbers.h"
#include "lib/base/strings.h"
#include "lib/net/http.h"
#include "lib/net/http_client.h"
#include "server/app/local_cli_token.h"

namespace velnor::cli {
namespace {

namespace json = boost::json;

// Marks group operations in TaskOperation::operation. Call strips it before GroupCall, and
// HandleTaskOperation uses it to leave group ids out of the task number lookup.
constexpr std::string_view kGroupPrefix = "group:";

// One request of an operation: method, path with its query, and how it treats standard input.
struct TaskCall {
  std::string method;
  std::string path;
  // If true, empty input or a console is an error; if false, it counts as an empty object. It has
  // no effect on GET and DELETE, which never read the input.
  bool body_required = false;
};

// Go's url.PathEscape: the path escaping, with "/", "," and ";" escaped as well.
std::string EscapeSegment(std::string_view s) {
  std::string out;
  // Keeps an id within one path segment: a/b,c becomes a%2Fb%2Cc. Percent signs written by
  // EscapePath pass through unchanged, so nothing is escaped twice.
  for (char c : net::EscapePath(s)) {
    switch (c) {
      case '/':
        out += "%2F";
        break;
      case ',':
        out += "%2C";
        break;
      case ';':
        out += "%3B";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// For calls that carry the root in the query; POST and PATCH calls rely on the root_id that
// HandleTaskOperation puts into the body.
std::string RootQuery(const TaskOperation& op) { return "?root=" + net::QueryEscape(op.root_id); }

// The request of a group operation ("group:" already removed) on the group id.
base::Result<TaskCall> GroupCall(const TaskOperation& op, std::string_view name,
                                 std::string_view id) {
  if (name == "list") return TaskCall{"GET", "/api/task-groups" + RootQuery(op)};
  if (name == "create") return TaskCall{"POST", "/api/task-groups", true};
  // Only list and create work without a group id, so they are handled before this check. An
  // unknown action without an id is therefore reported as a missing id.
  if (id.empty()) return base::Unexpected(base::NewError("-task-group required"));
  const std::string group = "/api/task-groups/" + EscapeSegment(id);
  // These reads share one path and differ in the view parameter: status on g1 asks for
  // /api/task-groups/g1 with view=status.
  if (name == "graph" || name == "status" || name == "context" || name == "messages") {
    return TaskCall{"GET", group + RootQuery(op) + "&view=" + net::QueryEscape(name)};
  }
  if (name == "plan" || name == "complete") {
    return TaskCall{"POST", group + "/" + std::string(name), true};
  }
  // Unlike plan and complete, these may be sent without any input.
  if (name == "publish" || name == "pause" || name == "resume" || name == "cancel") {
    return TaskCall{"POST", group + "/" + std::string(name), false};
  }
  return base::Unexpected(base::Errorf("unsupported group action %q", name));
}

// The request of a task operation on the task id (or session key for "to-session").
base::Result<TaskCall> Call(const TaskOperation& op, std::string_view id) {
  const std::string& name = op.operation;
  if (name.starts_with(kGroupPrefix)) {
    return GroupCall(op, std::string_view(name).substr(kGroupPrefix.size()), id);
  }
  // Built before the operation is known. With an empty id it is incomplete, but then it is either
  // unused or discarded by the id check below.
  const std::string task = "/api/tasks/" + EscapeSegment(id);
  std::optional<TaskCall> call;
  if (name == "list") {
    call = TaskCall{
        "GET", "/api/tasks" + RootQuery(op) + "&summary=1&cursor=" + net::QueryEscape(op.cursor)};
  } else if (name == "agents") {
    call = TaskCall{"GET", "/api/agents"};
  } else if (name == "templates") {
    call = TaskCall{"GET", "/api/task-templates"};
  } else if (name == "create") {
    call = TaskCall{"POST", "/api/tasks", true};
  } else if (name == "status") {
    call = TaskCall{"GET", task + RootQuery(op)};
  } else if (name == "update") {
    call = TaskCall{"PATCH", task, true};
  } else if (name == "delete") {
    call = TaskCall{"DELETE", task + RootQuery(op)};
  } else if (name == "result" || name == "context" || name == "messages") {
    call = TaskCall{"GET", task + "/read/" + name + RootQuery(op)};
  } else if (name == "next" || name == "prev") {
    call = TaskCall{"POST", task + "/" + name, false};
  } else if (name == "cancel" || name == "to-task" || name == "from-task") {
    call = TaskCall{"POST", task + "/orchestration/" + name, true};
  } else if (name == "to-session") {
    // Here id is a session key, so the path leads to the session and not to a task.
    call = TaskCall{"POST", "/api/sessions/" + EscapeSegment(id) + "/messages", true};
  } else {
    return base::Unexpected(base::Errorf("unsupported action %q", name));
  }
  // Checked after the chain, so an unsupported action is reported as such even when the id is
  // missing too. A new operation that needs no id must be added to this list.
  if (id.empty() && name != "list" && name != "agents" && name != "templates" && name != "create") {
    return base::Unexpected(base::NewError("-task required"));
  }
  return *call;
}

// The request object as the command line sends it: numbers as double-precision values, as a
// decoder into plain JSON values reads them.
void NumbersAsDoubles(json::value& v) {
  // Converts in place and recursively; strings, booleans, nulls and existing doubles stay as they
  // are. Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (v.is_int64()) {
    v = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    v = static_cast<double>(v.get_uint64());
  } else if (v.is_array()) {
    for (json::value& e : v.get_array()) NumbersAsDoubles(e);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) NumbersAsDoubles(kv.value());
  }
}

// Standard input is a console (a character device): nothing is read from it.
base::Result<bool> IsTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Unexpected(base::PathErr("stat", "/dev/stdin", errno));
  // /dev/null is a character device as well, so input redirected from it is treated like a
  // console.
  return S_ISCHR(st.st_mode);
}

// Only 2xx counts; a redirect status that arrives here is a failure.
bool Succeeded(const net::ClientResponse& resp) { return resp.status >= 200 && resp.status < 300; }

}  // namespace

// Both #12 and 12 give 12. An empty result tells HandleTaskOperation to use the text as an id.
std::optional<int64_t> ParseTaskNumber(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  return base::ParseInt64(text);
}

// Reads fd to its end and parses one JSON object. On a console it does not read at all, so a
// command typed without input does not hang waiting for it.
base::Result<json::object> ReadTaskJSON(int fd, bool terminal, bool required) {
  std::string data;
  if (!terminal) {
    char buf[64 << 10];
    while (data.size() <= kTaskJSONLimit) {
      // Allows one byte more than the limit, which is enough to tell input of exactly the limit,
      // which passes, from longer input, without reading the rest. The loop condition keeps want
      // at 1 or more, so a read of 0 always means the end of input.
      const size_t want = std::min(sizeof buf, kTaskJSONLimit + 1 - data.size());
      ssize_t n = ::read(fd, buf, want);
      // A signal interrupted the read before any data came; the same read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Unexpected(base::PathErr("read", "/dev/stdin", errno));
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (data.size() > kTaskJSONLimit) {
      return base::Unexpected(base::NewError("JSON input exceeds 4 MiB"));
    }
  }
  // Whitespace alone counts as no input, as does a console.
  if (base::TrimSpace(data).empty()) {
    if (required) {
      return base::Unexpected(base::NewError(
          "JSON object required on stdin; use a pipe, < request.json, or <<'JSON' heredoc"));
    }
    return json::object();
  }
  auto v = base::json::Parse(data, {.allow_invalid_utf8 = true});
  if (!v) return base::Unexpected(base::Errorf("invalid JSON on stdin: %w", v.error()));
  // Caught before the type check to give null the message for a missing object rather than a type
  // error.
  if (v->is_null()) return base::Unexpected(base::NewError("JSON object required on stdin"));
  if (!v->is_object()) {
    return base::Unexpected(base::Errorf("invalid JSON on stdin: %w",
                                         base::json::TypeError(*v, "", "map[string]interface {}")));
  }
  return std::move(v->get_object());
}

// Asks the service for the one task with this number in the root and returns its id together with
// the whole list item as JSON.
base::Result<TaskLookup> FetchTaskDetailByNumber(std::string_view addr, bool tls,
                                                 std::string_view token, std::string_view root_id,
                                                 int64_t number) {
  net::ClientRequest req;
  req.url = AddrToURL(addr,
                      "/api/tasks?limit=1&root=" + net::QueryEscape(root_id) +
                          "&task_number=" + std::to_string(number),
                      tls);
  req.headers.Set(kLocalCLITokenHeader, token);
  auto sent = NewHTTPClient(kTaskLookupTimeout, tls)->Do(base::Background(), req);
  if (!sent) return base::Unexpected(ExplainNoService(sent.error(), addr, tls));
  const net::ClientResponse& resp = *sent;
  if (!Succeeded(resp)) {
    return base::Unexpected(base::Errorf("task lookup failed: %s", HTTPErrorMessage(resp)));
  }
  VELNOR_ASSIGN_OR_RETURN(json::object list, base::json::ParseObject(resp.body));
  const json::value* items = list.if_contains("items");
  if (items != nullptr && !items->is_null() && !items->is_array()) {
    return base::Unexpected(base::json::TypeError(*items, "items", "[]json.RawMessage"));
  }
  // A missing, null or empty list all mean that no such task exists; any other type was refused
  // above.
  if (items == nullptr || items->is_null() || items->get_array().empty()) {
    return base::Unexpected(base::Errorf("task #%d not found in root %s", number, root_id));
  }
  const json::value& first = items->get_array().front();
  const base::Error invalid = base::Errorf("invalid task lookup response for #%d", number);
  std::string id;
  int64_t found = 0;
  // A null item leaves id empty and found at 0, so it ends in the invalid-response error below.
  if (!first.is_null()) {
    VELNOR_ASSIGN_OR_RETURN(const json::object* item, base::json::AsObject(first, "task detail"));
    if (const json::object* task = base::json::GetObject(*item, "task")) {
      VELNOR_RETURN_IF_ERROR(base::json::Get(*task, "id", &id));
      VELNOR_RETURN_IF_ERROR(base::json::Get(*task, "task_number", &found));
    } else if (item->contains("task") && !item->at("task").is_null()) {
      return base::Unexpected(base::json::TypeError(item->at("task"), "task", "object"));
    }
  }
  // The number in the reply must match the one asked for; otherwise a reply that ignored the
  // filter would direct the operation at a different task.
  if (base::TrimSpace(id).empty() || found != number) return base::Unexpected(invalid);
  return TaskLookup{std::string(base::TrimSpace(id)), base::json::Write(first)};
}

base::Status HandleTaskOperation(const config::Environment& env, const TaskOperation& op,
                                 TaskIO io) {
  const std::string& name = op.operation;
  // Only the list call puts the cursor into its query, so elsewhere it would be silently ignored.
  if (!op.cursor.empty() && name != "list") {
    return base::Unexpected(base::NewError("-cursor requires -tasks"));
  }
  // Templates and agents are requested without a root.
  if (op.root_id.empty() && name != "templates" && name != "agents") {
    return base::Unexpected(base::NewError("root id required"));
  }
  // Without a service on the address the token or the connection fails: say so instead.
  auto explained = [&op](const base::Error& err) {
    return base::Unexpected(ExplainNoService(err, op.addr, op.tls));
  };
  auto read_token = app::ReadLocalCLIToken(env, op.addr);
  if (!read_token) return explained(read_token.error());
  const std::string& token = *read_token;
  std::string target = op.target;
  // Group ids and session keys are passed on as given, even if they look like numbers. For other
  // operations #12 is looked up and replaced by the task's id, at the cost of an extra request.
  if (!target.empty() && !name.starts_with(kGroupPrefix) && name != "to-session") {
    if (std::optional<int64_t> number = ParseTaskNumber(target)) {
      VELNOR_ASSIGN_OR_RETURN(TaskLookup found,
                              FetchTaskDetailByNumber(op.addr, op.tls, token, op.root_id, *number));
      target = found.id;
    }
  }
  VELNOR_ASSIGN_OR_RETURN(TaskCall call, Call(op, target));

  json::object body;
  if (call.method == "POST" || call.method == "PATCH") {
    VELNOR_ASSIGN_OR_RETURN(bool terminal, IsTerminal(io.in_fd));
    VELNOR_ASSIGN_OR_RETURN(body, ReadTaskJSON(io.in_fd, terminal, call.body_required));
  }
  // Set after the input is read, so the operation's root replaces any root_id in the user's JSON.
  body["root_id"] = op.root_id;
  json::value payload = std::move(body);
  NumbersAsDoubles(payload);

  net::ClientRequest req;
  req.method = call.method;
  req.url = AddrToURL(op.addr, call.path, op.tls);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set(kLocalCLITokenHeader, token);
  // Sorted keys make the body independent of the order in which the input listed them.
  req.body = base::json::Write(payload, {.escape_html = true, .sort_keys = true});
  auto sent = NewHTTPClient(kTaskOperationTimeout, op.tls)->Do(base::Background(), req);
  if (!sent) return explained(sent.error());
  const net::ClientResponse& resp = *sent;
  // The reply to a failed request goes into the error, and nothing is written to io.out.
  if (!Succeeded(resp)) {
    return base::Unexpected(base::Errorf("task operation failed: %s", HTTPErrorMessage(resp)));
  }
  // fwrite may only fill the buffer, so a full disk or a closed pipe can show up first in fflush;
  // both are checked before the reply counts as delivered.
  if (std::fwrite(resp.body.data(), 1, resp.body.size(), io.out) != resp.body.size() ||
      std::fflush(io.out) != 0) {
    return base::Unexpected(base::PathErr("write", "/dev/stdout", errno));
  }
  std::fputc('\n', io.out);
  std::fflush(io.out);
  return {};
}

}  // namespace velnor::cli
