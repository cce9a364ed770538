// A Codex conversation as the caller sees it: one user input becomes a stream of typed thread
// events over either transport; inputs naming a built-in slash command run that command.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/codex/exec.h"
#include "lib/codex/types/records.h"

namespace velnor::codex {

// A text, a list of input items, or nothing (empty input).
using RunInput = std::variant<std::monostate, std::string, std::vector<types::UserInput>>;

// The three values after the input of a run.
struct RunOptions {
  // Any value that encodes to a JSON object; null: none.
  std::shared_ptr<const boost::json::value> output_schema;
  // Governs the run when present; otherwise the run is never cancelled.
  std::optional<base::Context> turn_context;
  // Becomes the thread's stored mode before the run when given.
  std::optional<types::CollaborationMode> collaboration_mode;
};

// Decodes the result of a request into a record.
using ResultDecoder = std::function<base::Status(const boost::json::value&)>;
// The decoder of a result into *out, for the records of lib/codex/types.
template <class T>
ResultDecoder DecodeInto(T* out) {
  return [out](const boost::json::value& v) { return types::FromJson(v, out); };
}

class Thread {
 public:
  Thread(std::shared_ptr<Exec> exec, types::CodexOptions options, std::optional<std::string> id,
         types::ThreadOptions thread_options);

  // The thread's id once the server has created it.
  std::optional<std::string> ID() const;
  const types::ThreadOptions& thread_options() const { return thread_options_; }
  std::optional<types::CollaborationMode> collaboration_mode() const;

  // Runs one input. An error only for failures before a stream exists; later failures arrive as
  // one "error" event, after which the stream closes.
  base::Result<types::StreamedTurn> RunStreamed(const RunInput& input, RunOptions opts = {});
  // Makes the server switch the collaboration mode and waits (5 s) for its confirmation.
  base::Status SetCollaborationMode(const base::Context& ctx,
                                    const std::optional<types::CollaborationMode>& mode);
  base::Result<types::ThreadUnsubscribeResponse> Unsubscribe(const base::Context& ctx);

  // The thread's events as the server sends them, without starting a turn.
  base::Result<types::StreamedTurn> SubscribeEvents(const base::Context& ctx,
                                                    bool watch_only = false);
  // One request through the transport; the result decoded when a decoder is given (a reply
  // without a result then fails).
  base::Status AppServerRPCTyped(const base::Context& ctx, std::string_view method,
                                 const boost::json::value* params, const ResultDecoder& decode);
  // The thread's id, creating the thread on the server when it has none.
  base::Result<std::string> EnsureAppServerThread(const base::Context& ctx);

  // ---- for the slash commands ----
  Exec* exec() const { return exec_.get(); }
  // Arguments carrying only the context (and the thread's stored settings).
  CodexExecArgs ContextOnlyArgs(const base::Context& ctx);
  // Starts an event pump over a transport queue; cleanup runs before the stream closes.
  types::StreamedTurn Pump(ExecQueue in, const base::Context& ctx,
                           std::function<base::Status()> cleanup);
  // A complete five-event turn holding one synthetic agent message.
  types::StreamedTurn SyntheticMessageStream(const base::Context& ctx, std::string_view text);
  base::Result<types::StreamedTurn> RunStreamedInternal(const RunInput& input,
                                                        const RunOptions& opts);

 private:
  struct State {
    std::mutex mu;
    std::optional<std::string> id;
    std::optional<types::CollaborationMode> collaboration_mode;
  };
  CodexExecArgs BuildExecArgs(std::string text, std::vector<types::UserInput> items,
                              std::vector<std::string> images, std::string schema_path,
                              const base::Context& ctx,
                              const std::optional<types::CollaborationMode>& mode);

  std::shared_ptr<Exec> exec_;
  types::CodexOptions options_;
  std::shared_ptr<State> state_;
  types::ThreadOptions thread_options_;
};

// One event line as a thread event: "failed to parse event: %w", "event missing type field: %s"
// or "failed to unmarshal %s: %w" on failure.
base::Result<types::ThreadEventPtr> ParseThreadEvent(std::string_view line);

}  // namespace velnor::codex
