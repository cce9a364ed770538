// The records of chat turns: what the browser sends with a message, a turn's request and its
// callbacks, the prompt's inputs, the transient slash commands; and the wait for background
// subagent subscriptions at shutdown.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/agent/types/importer.h"
#include "server/internal/session/records.h"
#include "server/internal/session/search.h"

namespace velnor::usecase {

// The part of a file the user had selected when sending a message.
struct Selection {
  std::string file_path;
  int64_t start_line = 0;
  int64_t end_line = 0;
  std::string text;
  friend bool operator==(const Selection&, const Selection&) = default;
};

// What the browser knew when the message was sent.
struct ClientContext {
  std::string current_root;
  std::string plugin_catalog;
  std::optional<Selection> selection;
  friend bool operator==(const ClientContext&, const ClientContext&) = default;
};

boost::json::value ToJson(const Selection& v);
boost::json::value ToJson(const ClientContext& v);
base::Status FromJson(const boost::json::value& j, Selection* out);
base::Status FromJson(const boost::json::value& j, ClientContext* out);

// The settings a turn starts with, handed to OnStart.
struct MessageStart {
  std::string model;
  std::string mode;
  std::string effort;
  std::string fast_service;
  // Exchanges held before the turn: its user exchange gets this plus 1, its reply plus 2.
  int64_t base_exchange_seq = 0;
};

// One user message with its settings and the callbacks through which the turn's events leave.
// Every callback may be empty.
struct SendMessageInput {
  std::string root_id;
  std::string runtime_root_path;  // the agent's working directory; empty: the root's own
  std::string key;                // the session key
  std::string agent;
  std::string model;  // empty: the agent's default
  std::string mode;   // empty: the mode of the latest exchange naming one
  std::string effort;
  std::string fast_service;       // used by the agent "codex" only
  std::optional<bool> plan_mode;  // when present, the session's plan mode is set first
  std::string shell;              // of a command session
  int64_t terminal_cols = 0;      // of a command session
  std::string content;            // stored as the user exchange (not the built prompt)
  base::Time user_timestamp;      // zero: the time SendMessage was called
  ClientContext client_ctx;

  std::function<void(const MessageStart&)> on_start;
  // Every event of the turn that reaches the caller, on the agent's delivering thread, and the
  // "recovery" notice on the caller's thread.
  std::function<void(const agent::types::Event&)> on_update;
  std::function<void(const session::SessionPtr&)> on_sub_session_created;
  std::function<void(const std::string& child_key, const agent::types::Event&)>
      on_sub_session_update;
  std::function<void(const std::string& agent)> on_agent_defaults_changed;
};

// The record BuildPrompt works from.
struct BuildPromptInput {
  const session::Session* session = nullptr;  // may be null
  const session::Manager* manager = nullptr;  // may be null
  std::string agent;
  std::string content;
  ClientContext client_ctx;
  std::optional<int64_t> agent_ctx_seq;
  std::string runtime_root_path;
  bool first_message = false;
  bool append_reply_tips = false;
};

// A Codex command run outside a chat turn; nothing of it is stored.
struct RunTransientSlashCommandInput {
  std::string root_id;
  std::string key;    // the chat session; blank: a throw-away key
  std::string agent;  // only "codex"
  std::string model;
  std::string mode;
  std::string effort;
  std::string fast_service;
  std::string command;  // "status" or "login", any letter case, one leading "/" allowed
  // Every event of the command, on the agent's delivering thread; may be empty.
  std::function<void(const agent::types::Event&)> on_update;
};

// "unsupported transient slash command".
extern const base::Error kErrUnsupportedTransientSlashCommand;

// Waits until every background subscription of a receiver thread has ended (they end with the
// pool's context) and joins their threads. Shutdown calls it after closing the pool and before
// destroying it; false when ctx ended first.
bool WaitSubagentSubscriptions(const base::Context& ctx);

}  // namespace velnor::usecase
