// The import of the conversations an ACP agent keeps itself: listing them by "session/list" for a
// root's working directory, and reading one by "session/load", whose replay of the conversation
// becomes the imported exchanges. Each call runs a short-lived agent process of its own.
#pragma once

#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/discovery.h"
#include "server/internal/agent/types/importer.h"

namespace velnor::agent::acp {

class Importer final : public types::StreamingExternalSessionImporter {
 public:
  // The name and command are trimmed; args and env are copied. resolve_cwd maps a root to the
  // agent's working directory (the root itself when absent).
  Importer(std::string agent_name, std::string command, std::vector<std::string> args, EnvMap env,
           CwdResolver resolve_cwd);

  // The trimmed agent name.
  const std::string& AgentName() const { return agent_name_; }

  // The sessions of the root's working directory in the agent's order, at most
  // EffectiveLimit(); an agent without "session/list" has none.
  base::Result<types::ListExternalSessionsResult> ListExternalSessions(
      const base::Context& ctx, const types::ListExternalSessionsInput& in) override;
  base::Status ScanExternalSessions(const base::Context& ctx,
                                    const types::ListExternalSessionsInput& in,
                                    const types::ExternalSessionVisitFunc& visit) override;
  // The replayed user and agent messages; nothing with after_timestamp set (the agent keeps no
  // times of its own to compare).
  base::Result<types::ImportedExternalSession> ImportExternalSession(
      const base::Context& ctx, const types::ImportExternalSessionInput& in) override;

 private:
  const std::string agent_name_;
  const std::string command_;
  const std::vector<std::string> args_;
  const EnvMap env_;
  const CwdResolver resolve_cwd_;
};

// NewImporter: the importer of an ACP agent; never fails.
std::shared_ptr<Importer> NewImporter(const std::string& agent_name, const std::string& command,
                                      const std::vector<std::string>& args, const EnvMap& env,
                                      CwdResolver resolve_cwd);

// Makes NewExternalSessionImporter pick this importer for agents of protocol "acp".
void RegisterImporter(agent::ImporterConstructors* constructors);

}  // namespace velnor::agent::acp
