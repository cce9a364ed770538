/*
 * Reads a provider's model list so that callers get a list even when the record holds none.
 */
#include "server/internal/agent/agentconfig/provider.h"

#include "lib/base/strings.h"

namespace velnor::agent::agentconfig {

const std::vector<std::string>& Models(const Provider& p) {
  // Static, so that the returned reference outlives the call.
  static const std::vector<std::string> kNone;
  return p.models ? *p.models : kNone;
}

std::string FirstModel(const Provider& p) {
  for (const std::string& m : Models(p)) {
    if (std::string t = base::Trimmed(m); !t.empty()) return t;
  }
  return {};
}

}  // namespace velnor::agent::agentconfig
