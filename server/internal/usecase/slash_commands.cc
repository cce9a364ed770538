// Codex commands run outside a chat turn ("/status" and "/login"): against the pooled Codex
// session of a chat session or of a throw-away key, under the key's send lock and as its active
// turn, with every event forwarded to the caller and nothing stored.
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

namespace types = agent::types;

// Runs one command as a short turn on a pooled Codex session. The input is checked first, then the
// key's send lock is taken and a cancelable turn is registered, and only then are the stored
// session looked up and the agent session acquired. The update handler has to be installed before
// the command is sent, since events are passed to the caller from there. A failure other than a
// cancellation also reaches the prober.
const base::Error kErrUnsupportedTransientSlashCommand =
    base::NewError("unsupported transient slash command");

namespace {

// The record a command works from when the store holds no session of the key; never stored.
session::SessionPtr transientSession(const std::string& key, const std::string& model) {
  auto s = std::make_shared<session::Session>();
  s->key = key;
  s->type = "chat";
  s->model = base::Trimmed(model);
  s->name = "Transient slash command";
  s->created_at = s->updated_at = base::Time::Now();
  return s;
}

}  // namespace

base::Status Service::RunTransientSlashCommand(const base::Context& ctx,
                                               RunTransientSlashCommandInput in) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  std::string command = base::ToLower(base::TrimSpace(in.command));
  // Only one leading slash is dropped: " /STATUS " becomes "status", while "//status" becomes
  // "/status" and is refused below. The agent name is trimmed but not lowercased, so "Codex" is
  // refused too.
  if (command.starts_with("/")) command.erase(0, 1);
  const std::string agent_name = base::Trimmed(in.agent);
  if (agent_name != "codex" || (command != "status" && command != "login")) {
    return base::Unexpected(kErrUnsupportedTransientSlashCommand);
  }
  std::string key = base::Trimmed(in.key);
  // A blank key gets the command and the current nanoseconds, so separate calls normally work on
  // separate pooled sessions instead of sharing one.
  if (key.empty()) key = base::Sprintf("transient-%s-%d", command, base::Time::Now().UnixNanos());

  const std::shared_ptr<TurnTable> turns = registry_->Turns();
  std::shared_ptr<std::mutex> send_lock = turns->SendLock(key);
  // Held until the function returns. The deferred unregister is declared later and so runs
  // earlier: the turn is out of the table before the next sender of this key gets the lock.
  std::lock_guard held(*send_lock);
  auto [cmd_ctx, cancel] = base::WithCancel(ctx);
  turns->Register(in.root_id, key, [cancel] { cancel(); });
  internal::Defer unregister([&] {
    turns->Unregister(in.root_id, key);
    cancel();
  });

  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<session::Manager> store,
                          registry_->GetSessionManager(in.root_id));
  session::SessionPtr sess;
  if (auto got = store->Get(ctx, key)) {
    sess = *got;
    if (sess->type == "command") {
      return base::Unexpected(
          base::NewError("slash commands are not supported for command sessions"));
    }
    // An empty owner means that no agent has been inferred for the session yet, and any such chat
    // is accepted.
    std::string owner = base::Trimmed(session::InferAgentFromSession(sess.get()));
    if (!owner.empty() && owner != agent_name) {
      return base::Unexpected(base::NewError("slash command agent does not match session agent"));
    }
  } else {
    sess = transientSession(key, in.model);
  }
  VELNOR_RETURN_IF_ERROR(ValidateAgentModel(agent_name, in.model));
  agent::Pool* pool = registry_->GetAgentPool();
  if (pool == nullptr) return base::Unexpected(kErrAgentPoolNotConfigured);

  std::string root_dir;
  // A root directory that can't be resolved is not an error here; the session is then acquired
  // with an empty path.
  if (auto d = store->Root().RootDir()) root_dir = *d;
  VELNOR_ASSIGN_OR_RETURN(internal::Acquired acquired,
                          internal::EnsureAgentSession(*this, cmd_ctx,
                                                       internal::AcquireInput{
                                                           .pool = pool,
                                                           .manager = store.get(),
                                                           .session = sess.get(),
                                                           .agent = agent_name,
                                                           .model = in.model,
                                                           .mode = in.mode,
                                                           .effort = in.effort,
                                                           .fast_service = in.fast_service,
                                                           .runtime_root_path = root_dir,
                                                       }));
  agent::SessionPtr live = acquired.session;
  turns->SetSession(in.root_id, key, live);
  // Stays installed on the pooled session until its next turn installs its own, so it owns
  // everything it touches.
  live->OnUpdate([root = store->Root(), forward = in.on_update](const types::EventType& type,
                                                                const std::string& sid,
                                                                const types::EventData& data) {
    // Paths are normalized on the full event before it is compacted, and the caller sees only the
    // compacted result.
    types::Event ev = internal::CompactAgentUpdate(internal::NormalizeAgentUpdatePaths(
        &root, types::Event{.type = type, .session_id = sid, .data = data}));
    if (forward) forward(ev);
  });

  base::Status st;
  if (command == "login") {
    // The capability is looked up on the live session, so whether login works depends on the
    // runtime behind it and not on the agent's name.
    auto* login = types::Capability<types::DeviceCodeLoginSession>(live.get());
    if (login == nullptr) {
      return base::Unexpected(base::NewError("codex login is not supported by this runtime"));
    }
    st = login->LoginChatGPTDeviceCode(cmd_ctx);
  } else {
    // The session is marked as in use just for the length of the message; the release comes before
    // the error handling, so it happens on success and failure alike.
    agent::ReleaseFunc release =
        pool->BeginSessionUse(internal::AgentPoolSessionKey(key, agent_name));
    st = live->SendMessage(cmd_ctx, "/status");
    if (release) release();
  }
  // A canceled turn is the user's choice and says nothing about the agent's health, so it is
  // returned to the caller but not reported.
  if (!st && !internal::IsCanceledTurnError(st.error())) {
    if (agent::Prober* prober = registry_->GetProber()) {
      prober->ReportRuntimeFailure(agent_name, st.error());
    }
  }
  return st;
}

}  // namespace velnor::usecase
