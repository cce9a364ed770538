/*
 * Builds the library's errors and the longer of their texts. Each factory function moves its
 * arguments into a shared record and wraps that in a base::Error, so callers need not name the
 * record type to raise one. The closed-transport error works differently: it has no fields and its
 * class is local to this file, so other code recognises it by the one shared value.
 */
#include "lib/claudeagent/errors.h"

#include <memory>

namespace velnor::claudeagent {
namespace {

class TransportClosedError final : public base::ErrorValue {
 public:
  std::string Text() const override { return "transport is closed"; }
};

}  // namespace

// Built during static initialisation, so static initialisers in other source files cannot count on
// it being ready.
const base::Error kErrTransportClosed(std::make_shared<TransportClosedError>());

std::string CLINotFoundError::Text() const {
  if (path_.empty()) return "claude CLI not found in PATH";
  return "claude CLI not found at: " + path_;
}

std::string InvalidConfigurationError::Text() const {
  return base::Sprintf("invalid configuration for %s: %s", field_, reason_);
}

std::string SkillInvalidError::Text() const {
  return base::Sprintf("skill validation failed for %s: %s", field_, reason_);
}

base::Error CLINotFound(std::string path) {
  return base::Error(std::make_shared<CLINotFoundError>(std::move(path)));
}
base::Error InvalidConfiguration(std::string field, std::string reason) {
  return base::Error(
      std::make_shared<InvalidConfigurationError>(std::move(field), std::move(reason)));
}
base::Error ProtocolViolation(std::string message) {
  return base::Error(std::make_shared<ProtocolViolationError>(std::move(message)));
}
base::Error SubprocessFailed(base::Error cause) {
  return base::Error(std::make_shared<SubprocessFailedError>(std::move(cause)));
}
base::Error UnknownMessageType(std::string type) {
  return base::Error(std::make_shared<UnknownMessageTypeError>(std::move(type)));
}
base::Error SkillInvalid(std::string field, std::string reason) {
  return base::Error(std::make_shared<SkillInvalidError>(std::move(field), std::move(reason)));
}

}  // namespace velnor::claudeagent
