// The error records of the Claude Code client library. Each is an ErrorValue with fields, so
// callers can find one with base::As<T> anywhere in a chain; the texts are fixed.
#pragma once

#include <string>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::claudeagent {

// No Claude Code program was found (Path empty) or the configured one is missing.
class CLINotFoundError final : public base::ErrorValue {
 public:
  explicit CLINotFoundError(std::string path = "") : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  std::string Text() const override;

 private:
  std::string path_;
};

// Options that cannot work together or hold a value outside the accepted set.
class InvalidConfigurationError final : public base::ErrorValue {
 public:
  InvalidConfigurationError(std::string field, std::string reason)
      : field_(std::move(field)), reason_(std::move(reason)) {}
  const std::string& field() const { return field_; }
  const std::string& reason() const { return reason_; }
  std::string Text() const override;

 private:
  std::string field_, reason_;
};

// "transport is closed"; one shared value so that base::Is matches it.
extern const base::Error kErrTransportClosed;

// The program sent something the protocol does not allow at that point.
class ProtocolViolationError final : public base::ErrorValue {
 public:
  explicit ProtocolViolationError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string Text() const override { return "protocol violation: " + message_; }

 private:
  std::string message_;
};

// The child could not be started; the cause says why.
class SubprocessFailedError final : public base::ErrorValue {
 public:
  explicit SubprocessFailedError(base::Error cause) : cause_(std::move(cause)) {}
  const base::Error& cause() const { return cause_; }
  std::string Text() const override { return "subprocess failed: " + cause_.Message(); }
  std::vector<base::Error> Causes() const override { return {cause_}; }

 private:
  base::Error cause_;
};

// An output line whose "type" the library does not know.
class UnknownMessageTypeError final : public base::ErrorValue {
 public:
  explicit UnknownMessageTypeError(std::string type) : type_(std::move(type)) {}
  const std::string& type() const { return type_; }
  std::string Text() const override { return "unknown message type: " + type_; }

 private:
  std::string type_;
};

// A SKILL.md whose front matter lacks what discovery needs.
class SkillInvalidError final : public base::ErrorValue {
 public:
  SkillInvalidError(std::string field, std::string reason)
      : field_(std::move(field)), reason_(std::move(reason)) {}
  const std::string& field() const { return field_; }
  const std::string& reason() const { return reason_; }
  std::string Text() const override;

 private:
  std::string field_, reason_;
};

base::Error CLINotFound(std::string path = "");
base::Error InvalidConfiguration(std::string field, std::string reason);
base::Error ProtocolViolation(std::string message);
base::Error SubprocessFailed(base::Error cause);
base::Error UnknownMessageType(std::string type);
base::Error SkillInvalid(std::string field, std::string reason);

}  // namespace velnor::claudeagent
