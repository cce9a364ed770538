// The conversations Claude Code recorded on its own, under ~/.claude/projects: listing those of
// a root newest first, importing one with its subagents as chat exchanges (again
// incrementally later), and finding the message at which a chat fork cuts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/discovery.h"
#include "server/internal/agent/historycache/session_importer.h"
#include "server/internal/agent/types/importer.h"
#include "server/internal/config/environment.h"

namespace velnor::agent::claude {

struct ClaudeSessionFile;

class Importer final : public historycache::SessionFileImporter<ClaudeSessionFile> {
 public:
  // base_dir is Claude Code's projects directory; the agent name is trimmed.
  Importer(std::string_view agent_name, std::string base_dir);
  ~Importer() override;

  // The root's conversations, newest first, at most in.EffectiveLimit(); "root path required"
  // for a blank root. A missing project directory lists none.
  base::Status ScanExternalSessions(const base::Context& ctx,
                                    const types::ListExternalSessionsInput& in,
                                    const types::ExternalSessionVisitFunc& visit) override;
  // One conversation's exchanges (only those after in.after_timestamp when set; none when the
  // transcript is unchanged since in.cursor), its subagents and its new cursor.
  base::Result<types::ImportedExternalSession> ImportExternalSession(
      const base::Context& ctx, const types::ImportExternalSessionInput& in) override;
  // The uuid of the last assistant message of the agent_turn_index-th reply.
  base::Result<types::ResolveForkPointOutput> ResolveForkPointByAgentTurnIndex(
      const base::Context& ctx, const types::ResolveForkPointInput& in) override;

 private:
  // The index, else the newest transcript of id in root's project directory.
  base::Result<ClaudeSessionFile> FindSessionFile(const base::Context& ctx, std::string_view id,
                                                  const std::string& root);
  base::Result<types::ImportedExternalSession> ImportSessionFile(
      const ClaudeSessionFile& file, const types::ImportExternalSessionInput& in);
};

// The importer of a Claude Code agent, reading the projects directory under env's home
// (".claude/projects", relative, when the home directory is unknown).
std::shared_ptr<Importer> NewImporter(std::string_view agent_name, const config::Environment& env);

// Makes NewExternalSessionImporter pick this importer for agents of protocol "claude-sdk".
void RegisterImporter(agent::ImporterConstructors* constructors, const config::Environment& env);

}  // namespace velnor::agent::claude
