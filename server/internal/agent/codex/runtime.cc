/*
 * Keeps one Codex app-server client per agent name and opens chat sessions on it as threads.
 * OpenSession takes or creates the client, builds the thread options, picks a forked, resumed or
 * new thread, and hands both to a Session. The client map is the shared state: mu_ covers lookups
 * and removals, while clients are closed after it is released. A session holds its own reference
 * to the client, so removing a map entry does not destroy a client that is still in use.
 */
#include "server/internal/agent/codex/runtime.h"

#include "lib/base/strings.h"
#include "lib/codex/codex.h"
#include "server/internal/agent/codex/internal/session.h"

namespace velnor::agent::codex {

namespace {

namespace ct = codexlib::types;

// A fork asks the app server at once; an older one may leave part of it unanswered.
constexpr auto kForkTimeout = std::chrono::seconds(30);

base::Result<std::string> ForkCodexThread(const base::Context& ctx, codexlib::Codex& client,
                                          const std::string& source, std::optional<int64_t> ordinal,
                                          const ct::ThreadOptions& opts) {
  auto [fork_ctx, cancel] = base::WithTimeout(ctx, kForkTimeout);
  VELNOR_ASSIGN_OR_RETURN(
      codexlib::Thread thread,
      client.ForkThread(fork_ctx, source,
                        codexlib::ThreadForkOptions{.thread_options = opts,
                                                    .truncate_before_nth_user_message = ordinal}));
  const std::string id = base::Trimmed(thread.ID().value_or(""));
  // A blank id is refused here because OpenSession resumes the thread by this id.
  if (id.empty())
    return base::Unexpected(base::NewError("codex thread/fork did not return thread id"));
  return id;
}

}  // namespace

Runtime::Runtime(config::Environment env) : env_(std::move(env)) {}

// CloseAll empties the map as it goes, so an earlier explicit CloseAll leaves nothing to close a
// second time.
Runtime::~Runtime() { CloseAll(); }

std::shared_ptr<Runtime> NewRuntime(config::Environment env) {
  return std::make_shared<Runtime>(std::move(env));
}

void RegisterRuntime(agent::Runtimes* runtimes, config::Environment env) {
  runtimes->codex = NewRuntime(std::move(env));
}

// A live client is returned as it is: the command, arguments and variables in the input count only
// when a client is created. Changed settings therefore take effect after Close has removed the
// agent's entry.
std::shared_ptr<codexlib::Codex> Runtime::GetOrCreateClient(
    const agent::CodexRuntimeOpenInput& in) {
  // Declared ahead of the lock on purpose. Locals are destroyed in reverse order, so mu_ is
  // released first, then close_after closes the client, then this reference goes.
  std::shared_ptr<codexlib::Codex> ended;
  // The ended client is closed (collecting its child) once the lock is released.
  struct CloseAfter {
    std::shared_ptr<codexlib::Codex>& client;
    ~CloseAfter() {
      if (client) (void)client->Close();
    }
  } close_after{ended};
  std::lock_guard lock(mu_);
  auto it = clients_.find(in.agent_name);
  if (it != clients_.end()) {
    // An app server that exited (or never started) answers nothing: every session opened on it
    // would fail, so the agent gets a new one.
    if (!it->second->ProcessEnded()) return it->second;
    ended = std::move(it->second);
    // The dead entry has to go, since the emplace below would leave an existing key untouched.
    clients_.erase(it);
  }
  ct::CodexOptions o;
  o.transport = "app-server";
  o.app_server_path_override = in.command;
  o.app_server_args = in.args;
  // Session::Close polls for at most five seconds until the thread is unloaded; a longer unload
  // delay could outlast that wait.
  o.app_server_args.insert(o.app_server_args.end(), {"-c", "thread_unload_delay_secs=0"});
  // The service's environment with the agent's variables laid over it: an agent that sets one
  // variable keeps PATH, HOME and the rest.
  std::map<std::string, std::string> env(env_.vars().begin(), env_.vars().end());
  for (const auto& [k, v] : in.env) env[k] = v;
  o.env = std::move(env);
  o.verbose = true;
  std::shared_ptr<codexlib::Codex> client = codexlib::NewCodex(std::move(o));
  clients_.emplace(in.agent_name, client);
  return client;
}

// The key is checked before a client is made, so a refused call leaves the map unchanged. A failed
// fork, by contrast, leaves the agent's client in place for the next open.
base::Result<agent::SessionPtr> Runtime::OpenSession(const base::Context& ctx,
                                                     const agent::CodexRuntimeOpenInput& in) {
  if (in.session_key.empty()) return base::Unexpected(base::NewError("session key required"));
  std::shared_ptr<codexlib::Codex> client = GetOrCreateClient(in);
  // The ask-user handler must be in the options before the Session exists, so it reaches the
  // session through this holder. The holder's reference is weak: the session owns the options,
  // which own the handler, and a strong one would close the cycle and keep the session alive.
  auto forwarder = std::make_shared<AskUserForwarder>();
  ct::ThreadOptions opts;
  opts.model = base::Trimmed(in.model);
  opts.sandbox_mode = "danger-full-access";
  opts.working_directory = in.root_path;
  opts.developer_instructions = base::Trimmed(in.developer_instructions);
  opts.fast_service = base::Trimmed(in.fast_service);
  opts.model_reasoning_effort = base::Trimmed(in.effort);
  opts.approval_policy = "never";
  opts.approval_handler = [](const ct::ApprovalRequest&) -> base::Result<ct::ApprovalDecision> {
    return ct::ApprovalDecision("approved");
  };
  opts.ask_user_handler =
      [forwarder](const ct::AskUserRequest& req) -> base::Result<ct::AskUserResponse> {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(forwarder->mu);
      // The strong copy keeps the session alive during the call, and the lock ends before the
      // handler starts waiting for an answer.
      s = forwarder->session.lock();
    }
    if (!s) return base::Unexpected(base::NewError("codex session not initialized"));
    return s->HandleAskUserRequest(req);
  };
  if (in.plan_mode) opts.collaboration_mode = ct::NewCollaborationMode("plan");

  std::optional<codexlib::Thread> thread;
  std::string thread_id;
  // Fork wins over resume, and resume over a new thread. Ids are trimmed first, so one made of
  // spaces counts as absent.
  if (const std::string source = base::Trimmed(in.fork_agent_session_id); !source.empty()) {
    VELNOR_ASSIGN_OR_RETURN(
        thread_id, ForkCodexThread(ctx, *client, source, in.fork_codex_user_ordinal, opts));
    thread = client->ResumeThread(thread_id, opts);
  } else if (const std::string resume = base::Trimmed(in.agent_session_id); !resume.empty()) {
    thread_id = resume;
    thread = client->ResumeThread(resume, opts);
  } else {
    thread = client->StartThread(opts);
    // Usually still empty for a new thread; Session::SendMessage picks the id up after the first
    // turn.
    thread_id = base::Trimmed(thread->ID().value_or(""));
  }
  auto session = std::make_shared<Session>(SessionInit{
      .agent_name = base::Trimmed(in.agent_name),
      .client = client,
      .thread = std::move(thread),
      .thread_opts = std::move(opts),
      .thread_id = std::move(thread_id),
      .session_key = in.session_key,
      .plan_mode = in.plan_mode,
      .debug_log = logs::NewAgentLogger(in.root_path, in.session_key, in.agent_name),
      .env = env_,
  });
  {
    std::lock_guard lock(forwarder->mu);
    forwarder->session = session;
  }
  return agent::SessionPtr(session);
}

base::Status Runtime::Close(const std::string& agent_name) {
  std::shared_ptr<codexlib::Codex> client;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(agent_name);
    // Closing an agent that has no client is a success, so callers may repeat it.
    if (it == clients_.end()) return {};
    client = std::move(it->second);
    clients_.erase(it);
  }
  return client->Close();
}

void Runtime::CloseAll() {
  std::map<std::string, std::shared_ptr<codexlib::Codex>> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping takes all clients in one step under the lock, and the slow closes run on the
    // private copy.
    taken.swap(clients_);
  }
  for (auto& [name, client] : taken) (void)client->Close();
}

std::map<std::string, int64_t> Runtime::ProcessIDs() {
  std::map<std::string, int64_t> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, client] : clients_) {
    // A client whose app server has not started has no positive pid and is left out, so open
    // sessions alone can give an empty map.
    if (int64_t pid = client->ProcessID(); pid > 0) out[name] = pid;
  }
  return out;
}

}  // namespace velnor::agent::codex
