// The conversations the Codex program recorded under its home (sessions/**/*.jsonl): listing
// them newest first, importing one with the subagents it spawned as chat exchanges (again
// incrementally later), and finding how many user turns a forked thread keeps.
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

namespace velnor::agent::codex {

struct CodexSessionFile;

class Importer final : public historycache::SessionFileImporter<CodexSessionFile> {
 public:
  // codex_home is the Codex home directory; the agent name is trimmed.
  Importer(std::string_view agent_name, std::string codex_home);
  ~Importer() override;

  const std::string& TitlePath() const { return title_path_; }

  // The newest sessions of every directory, at most in.EffectiveLimit(); the caller's visitor
  // filters by root. Subagent files are never listed.
  base::Status ScanExternalSessions(const base::Context& ctx,
                                    const types::ListExternalSessionsInput& in,
                                    const types::ExternalSessionVisitFunc& visit) override;
  // One session's exchanges (only those after in.after_timestamp when set; none when the file
  // is unchanged since in.cursor), the subagents it spawned and its new cursor.
  base::Result<types::ImportedExternalSession> ImportExternalSession(
      const base::Context& ctx, const types::ImportExternalSessionInput& in) override;
  // The number of user turns the thread holds up to the agent_turn_index-th reply.
  base::Result<types::ResolveForkPointOutput> ResolveForkPointByAgentTurnIndex(
      const base::Context& ctx, const types::ResolveForkPointInput& in) override;

 private:
  base::Result<std::vector<CodexSessionFile>> ScanAll(const base::Context& ctx);
  base::Result<types::ImportedExternalSession> ImportSessionFile(
      const CodexSessionFile& file, const types::ImportExternalSessionInput& in);
  base::Result<std::vector<types::ImportedSubagentSession>> ReadImportedSubagents(
      const CodexSessionFile& file, const types::LookupCursorFunc& lookup_cursor);

  const std::string title_path_;
};

// The importer of a Codex agent, reading env's Codex home (CODEX_HOME, else ~/.codex).
std::shared_ptr<Importer> NewImporter(std::string_view agent_name, const config::Environment& env);

// Makes NewExternalSessionImporter pick this importer for agents of protocol "codex-sdk".
void RegisterImporter(agent::ImporterConstructors* constructors, const config::Environment& env);

}  // namespace velnor::agent::codex
