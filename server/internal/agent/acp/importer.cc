/*
 * Reads an ACP agent's stored conversations by starting the agent, asking it over the protocol and
 * closing it again. Both operations begin with OpenProcess, which hands a running, initialized
 * process to an OpenedProcess on the caller's stack. ScanExternalSessions walks the pages and
 * feeds matching sessions to a visitor; ListExternalSessions is that scan with a visitor that
 * collects up to a limit. ImportExternalSession attaches a session state before the load, so that
 * the replayed updates reach an ImportCollector, and takes its snapshot once the load has
 * answered. An Importer's own fields are const, so calls share no changing state through it.
 */
#include "server/internal/agent/acp/importer.h"

#include <mutex>

#include "lib/acp/request_error.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "server/internal/agent/acp/internal/process.h"

namespace velnor::agent::acp {

namespace acplib = ::velnor::acp;

namespace {

// The replay of a loaded session gathered into exchanges. Agent text comes in chunks that end
// and begin words anywhere, so the chunks of one reply are joined as they came and the reply is
// trimmed once, when it is read.
class ImportCollector {
 public:
  // Other updates, such as thoughts and tool calls, leave no trace. Agent chunks on either side of
  // one are therefore joined into a single exchange.
  void Handle(const SessionUpdate& u) {
    std::lock_guard lock(mu_);
    if (u.raw.user_message_chunk && u.raw.user_message_chunk->content.text) {
      AppendLocked("user", u.raw.user_message_chunk->content.text->text);
    } else if (u.raw.agent_message_chunk && u.raw.agent_message_chunk->content.text) {
      AppendLocked("agent", u.raw.agent_message_chunk->content.text->text);
    }
  }

  // Trims copies, so the gathered text keeps its edges and later chunks would still join
  // correctly. Exchanges that are blank after trimming are left out here, since a lone " " may yet
  // be the start of a reply.
  std::vector<types::ImportedExchange> Snapshot() {
    std::lock_guard lock(mu_);
    std::vector<types::ImportedExchange> out;
    for (const types::ImportedExchange& e : exchanges_) {
      types::ImportedExchange copy = e;
      copy.content = base::Trimmed(copy.content);
      if (!copy.content.empty()) out.push_back(std::move(copy));
    }
    return out;
  }

 private:
  // The caller must hold mu_. The mutex is not recursive, so this method must not lock it again.
  void AppendLocked(const std::string& role, const std::string& text) {
    // An empty chunk neither opens an exchange nor moves the timestamp of the one before.
    if (text.empty()) return;
    // Every user chunk is a message of its own; agent chunks continue the reply before them.
    if (role == "agent" && !exchanges_.empty() && exchanges_.back().role == "agent") {
      // "Hel", "lo" and " world." become "Hello world."; trimming each chunk would lose the space.
      exchanges_.back().content += text;
      // The time is that of arrival on the local clock, here of the latest chunk, not the time the
      // message was written.
      exchanges_.back().timestamp = base::Time::Now();
      return;
    }
    exchanges_.push_back({.role = role, .content = text, .timestamp = base::Time::Now()});
  }

  std::mutex mu_;  // guards exchanges_
  std::vector<types::ImportedExchange> exchanges_;
};

// A missing time and an unreadable one both give the zero time, so one bad date does not fail the
// listing.
base::Time ParseTimeOrZero(const std::optional<std::string>& text) {
  if (!text) return base::Time();
  base::Result<base::Time> t = base::ParseTime(base::TrimSpace(*text));
  return t ? *t : base::Time();
}

// Matches just the protocol's "method not found" answer; other request errors and errors of other
// types remain failures.
bool IsUnsupportedListSessions(const base::Error& err) {
  const acplib::RequestError* re = base::As<acplib::RequestError>(err);
  return re != nullptr && re->code() == acplib::kMethodNotFound;
}

// An agent process of its own for one listing or import; closed when it goes.
struct OpenedProcess {
  ProcessPtr proc;
  std::string cwd;
  // The process is null when opening failed before or during the start. The result of Close is
  // discarded because a destructor has no way to report it.
  ~OpenedProcess() {
    if (proc) (void)proc->Close();
  }
};

}  // namespace

// Nothing is checked here: a command of blanks becomes empty and is refused by OpenProcess when
// the importer is first used.
Importer::Importer(std::string agent_name, std::string command, std::vector<std::string> args,
                   EnvMap env, CwdResolver resolve_cwd)
    : agent_name_(base::Trimmed(agent_name)),
      command_(base::Trimmed(command)),
      args_(std::move(args)),
      env_(std::move(env)),
      resolve_cwd_(std::move(resolve_cwd)) {}

std::shared_ptr<Importer> NewImporter(const std::string& agent_name, const std::string& command,
                                      const std::vector<std::string>& args, const EnvMap& env,
                                      CwdResolver resolve_cwd) {
  return std::make_shared<Importer>(agent_name, command, args, env, std::move(resolve_cwd));
}

void RegisterImporter(agent::ImporterConstructors* constructors) {
  constructors->acp = [](const std::string& agent_name, const std::string& command,
                         const std::vector<std::string>& args, const EnvMap& env,
                         CwdResolver resolve_cwd) -> agent::ImporterPtr {
    return NewImporter(agent_name, command, args, env, std::move(resolve_cwd));
  };
}

namespace {

base::Status OpenProcess(const base::Context& ctx, const std::string& agent_name,
                         const std::string& command, const std::vector<std::string>& args,
                         const EnvMap& env, const CwdResolver& resolve_cwd,
                         const std::string& root_path, OpenedProcess* out) {
  if (command.empty()) return base::Unexpected(base::NewError("agent command required"));
  // Trimming comes after the resolver, so a resolver that answers with blanks is treated like a
  // missing root.
  std::string cwd = base::Trimmed(resolve_cwd ? resolve_cwd(root_path) : root_path);
  if (cwd.empty()) return base::Unexpected(base::NewError("root path required"));
  VELNOR_ASSIGN_OR_RETURN(ProcessPtr proc, Process::Start(ctx, ProcessSpec{.agent_name = agent_name,
                                                                           .command = command,
                                                                           .args = args,
                                                                           .cwd = cwd,
                                                                           .env = env}));
  // Ownership moves to the caller before the handshake. If Initialize fails, the OpenedProcess
  // still closes the process.
  out->proc = std::move(proc);
  out->cwd = std::move(cwd);
  return out->proc->Initialize(ctx);
}

}  // namespace

base::Status Importer::ScanExternalSessions(const base::Context& ctx,
                                            const types::ListExternalSessionsInput& in,
                                            const types::ExternalSessionVisitFunc& visit) {
  OpenedProcess opened;
  VELNOR_RETURN_IF_ERROR(
      OpenProcess(ctx, agent_name_, command_, args_, env_, resolve_cwd_, in.root_path, &opened));
  // The agent may spell the directory differently, with a trailing separator or through a link, so
  // both sides are normalized before they are compared.
  const std::string want = NormalizeComparablePath(opened.cwd);
  std::optional<std::string> cursor;
  while (true) {
    // The first request carries no cursor. The directory is sent along, but the answer is still
    // filtered below, because an agent may return sessions of other directories.
    base::Result<acplib::ListSessionsResponse> page = opened.proc->ListSessions(
        ctx, acplib::ListSessionsRequest{.cursor = cursor, .cwd = opened.cwd});
    if (!page) {
      // An agent without the method has nothing to list.
      if (IsUnsupportedListSessions(page.error())) return {};
      return base::Unexpected(page.error());
    }
    for (const acplib::SessionInfo& s : page->sessions) {
      if (NormalizeComparablePath(s.cwd) != want) continue;
      const base::Time updated = ParseTimeOrZero(s.updated_at);
      // Both bounds are exclusive: a session updated exactly at the bound is left out either way.
      // A session without a usable time has the zero time, so it passes before_time but fails
      // after_time.
      if (!in.before_time.IsZero() && !(updated < in.before_time)) continue;
      if (!in.after_time.IsZero() && !(updated > in.after_time)) continue;
      types::ExternalSessionSummary summary{
          .agent = agent_name_,
          .agent_session_id = s.session_id,
          .cwd = s.cwd,
          .first_user_text = base::Trimmed(s.title.value_or("")),
          .updated_at = updated,
      };
      // An error from the visitor ends the scan and is returned, while false ends it as a success.
      // Either way no further page is requested.
      VELNOR_ASSIGN_OR_RETURN(bool go_on, visit(summary));
      if (!go_on) return {};
    }
    // A missing cursor and one of blanks both mark the last page.
    const std::string next = base::Trimmed(page->next_cursor.value_or(""));
    if (next.empty()) return {};
    // An agent that hands back the cursor it was given would be asked forever.
    if (cursor && *cursor == next) return {};
    cursor = next;
  }
}

base::Result<types::ListExternalSessionsResult> Importer::ListExternalSessions(
    const base::Context& ctx, const types::ListExternalSessionsInput& in) {
  const size_t limit = static_cast<size_t>(in.EffectiveLimit());
  types::ListExternalSessionsResult out;
  base::Status st = ScanExternalSessions(
      ctx, in, [&](const types::ExternalSessionSummary& s) -> base::Result<bool> {
        // The size is tested after the item is added, so a limit of 2 stops the scan on the second
        // match instead of reading up to a third.
        out.items.push_back(s);
        return out.items.size() < limit;
      });
  // A failure on a later page discards the items already collected; callers never get a partial
  // list.
  if (!st) return base::Unexpected(st.error());
  return out;
}

base::Result<types::ImportedExternalSession> Importer::ImportExternalSession(
    const base::Context& ctx, const types::ImportExternalSessionInput& in) {
  const std::string id = base::Trimmed(in.agent_session_id);
  if (id.empty()) return base::Unexpected(base::NewError("agent session id required"));
  types::ImportedExternalSession out{.agent = agent_name_, .agent_session_id = id};
  // Returns before a process is started, with the root path as given, neither trimmed nor
  // resolved.
  if (!in.after_timestamp.IsZero()) {
    out.cwd = in.root_path;
    return out;
  }
  OpenedProcess opened;
  VELNOR_RETURN_IF_ERROR(
      OpenProcess(ctx, agent_name_, command_, args_, env_, resolve_cwd_, in.root_path, &opened));
  // Shared ownership lets the callback below hold the collector for as long as the session state
  // keeps the callback.
  auto collector = std::make_shared<ImportCollector>();
  auto state = std::make_shared<SessionState>(id);
  // The callback must be in place before the state is attached, and the state attached before the
  // load, because the replay arrives while LoadSession is still waiting for its answer.
  state->SetOnUpdate([collector](const SessionUpdate& u) { collector->Handle(u); });
  VELNOR_RETURN_IF_ERROR(opened.proc->AttachImportState(state));
  base::Status loaded = opened.proc->LoadSession(
      ctx, acplib::LoadSessionRequest{.cwd = opened.cwd, .session_id = id});
  // Detached before the result is looked at, so that a failed load does not leave the state
  // registered.
  opened.proc->DetachImportState(id);
  if (!loaded) return base::Unexpected(loaded.error());
  // The load's answer comes after every update sent before it: the replay is complete.
  out.cwd = opened.cwd;
  out.exchanges = collector->Snapshot();
  return out;
}

}  // namespace velnor::agent::acp
