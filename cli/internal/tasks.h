// The task orchestration command line: one HTTP request to the running service per task
// operation (after a lookup when a task is named by its project number), its JSON body read
// from standard input, the reply printed as it came; and the built-in orchestration guide.
#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "server/internal/config/environment.h"

namespace velnor::cli {

inline constexpr std::chrono::milliseconds kTaskOperationTimeout{30000};
inline constexpr std::chrono::milliseconds kTaskLookupTimeout{10000};
// The most bytes of a request object read from standard input.
inline constexpr size_t kTaskJSONLimit = 4u << 20;

// One operation as the flags selected it.
struct TaskOperation {
  std::string addr;
  bool tls = false;
  std::string root_id;    // the first positional argument; may be empty
  std::string target;     // task id or number, group id, or session key; may be empty
  std::string operation;  // "list", "status", "group:graph", ...
  std::string cursor;
};

// Where an operation reads its request object and writes the reply.
struct TaskIO {
  int in_fd = 0;            // standard input
  std::FILE* out = stdout;  // standard output
};

// Performs the operation: checks, the token of the address, the lookup of a task number, the
// request, and the reply body copied to io.out with one newline. Every failure is returned,
// for the command line to print: "-cursor requires -tasks", "root id required", "-task
// required", "-task-group required", "unsupported group action %q", "unsupported action %q",
// "task operation failed: %s", the lookup's, the token store's, standard input's and the
// transport's errors.
base::Status HandleTaskOperation(const config::Environment& env, const TaskOperation& op,
                                 TaskIO io = {});

// The request object from fd: nothing is read from a terminal; more than kTaskJSONLimit bytes
// fail with "JSON input exceeds 4 MiB"; blank input is {} unless required ("JSON object
// required on stdin; use a pipe, < request.json, or <<'JSON' heredoc"); otherwise one JSON
// object ("invalid JSON on stdin: %w", "JSON object required on stdin" for null).
base::Result<boost::json::object> ReadTaskJSON(int fd, bool terminal, bool required);

struct TaskLookup {
  std::string id;
  std::string item;  // the raw JSON of the task's list item
};
// The task of the root with that project number, through the list route: "task lookup
// failed: %s", "task #%d not found in root %s", "invalid task lookup response for #%d".
base::Result<TaskLookup> FetchTaskDetailByNumber(std::string_view addr, bool tls,
                                                 std::string_view token, std::string_view root_id,
                                                 int64_t number);

// The text less one leading "#" as a decimal integer with an optional sign; nothing when it is
// not one.
std::optional<int64_t> ParseTaskNumber(std::string_view text);

// The orchestration guide, Markdown in Simplified Chinese ending in a newline.
std::string_view OrchestrationGuide();

}  // namespace velnor::cli
