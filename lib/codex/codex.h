// The entry object of the Codex library: picks a transport from the options and offers what is
// not bound to a running turn (threads new, resumed and forked, thread event streams, models,
// configuration, login, free-form requests, the slash-command list, process id, close).
#pragma once

#include <boost/json/fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/codex/exec.h"
#include "lib/codex/thread.h"
#include "lib/codex/types/records.h"

namespace velnor::codex {

struct ThreadForkOptions {
  types::ThreadOptions thread_options;
  std::string last_turn_id;
  // Keep the user messages with ordinals 0 .. N-1; at most one of the two cut points.
  std::optional<int64_t> truncate_before_nth_user_message;
};

class Codex {
 public:
  // Never fails and starts nothing.
  explicit Codex(types::CodexOptions options);
  ~Codex();
  Codex(const Codex&) = delete;
  Codex& operator=(const Codex&) = delete;

  Thread StartThread(types::ThreadOptions options);
  Thread ResumeThread(std::string thread_id, types::ThreadOptions options);
  // Copies a thread on the server and cuts the copy back to a turn or a user message.
  base::Result<Thread> ForkThread(const base::Context& ctx, std::string_view source_thread_id,
                                  const ThreadForkOptions& options);
  base::Result<types::StreamedTurn> SubscribeThreadEvents(const base::Context& ctx,
                                                          std::string thread_id,
                                                          types::ThreadOptions options);
  base::Result<types::ModelListResponse> ListModels(const base::Context& ctx,
                                                    const types::ModelListParams& params);
  base::Result<types::ConfigReadResponse> ReadConfig(const base::Context& ctx, bool include_layers,
                                                     std::string working_directory);
  base::Result<LoginQueue> LoginChatGPTDeviceCode(const base::Context& ctx);
  // A free-form request; params nullptr sends none. The raw result text.
  base::Result<std::string> AppServerRPC(const base::Context& ctx, std::string_view method,
                                         const boost::json::value* params);
  base::Status AppServerRPCTyped(const base::Context& ctx, std::string_view method,
                                 const boost::json::value* params, const ResultDecoder& decode);
  template <class T>
  base::Status AppServerRPCTyped(const base::Context& ctx, std::string_view method,
                                 const boost::json::value* params, T* out) {
    return AppServerRPCTyped(ctx, method, params, DecodeInto(out));
  }
  std::vector<types::SlashCommandInfo> SupportedSlashCommands() const;
  int64_t ProcessID() const;
  // The app server failed to start or exited by itself (not closed by Close): a client that
  // will answer nothing any more.
  bool ProcessEnded() const;
  base::Status Close();

  Exec* exec() const { return exec_.get(); }
  const types::CodexOptions& options() const { return options_; }

 private:
  std::shared_ptr<Exec> exec_;
  types::CodexOptions options_;
};

std::unique_ptr<Codex> NewCodex(types::CodexOptions options);

// The number of turns to roll back so that the user messages with ordinals 0 .. n-1 stay
// (turns given as their raw item lists).
base::Result<int64_t> RollbackTurnsAfterUserOrdinal(
    const std::vector<std::vector<std::string>>& turn_items, int64_t n);
bool IsUserMessageItem(std::string_view raw_item);
// The params of thread/fork.
boost::json::object BuildThreadForkParams(std::string_view source, std::string_view last_turn_id,
                                          const types::ThreadOptions& o);

}  // namespace velnor::codex
