// Classified file errors: a failed file-system operation as clients see it, with a short code,
// the operation and path, a user-facing Chinese message and the raw error text as detail.
#pragma once

#include <boost/json/fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::apperr {

inline constexpr std::string_view kCodePermissionDenied = "file_permission_denied";
inline constexpr std::string_view kCodeNotFound = "file_not_found";
inline constexpr std::string_view kCodeAlreadyExists = "file_already_exists";
inline constexpr std::string_view kCodeInvalidPath = "file_invalid_path";
inline constexpr std::string_view kCodeIOError = "file_io_error";

// A classified file error. Its text is the message alone; its cause is `err`.
class Error final : public base::ErrorValue {
 public:
  std::string code;
  std::string op;    // trimmed, in the caller's letter case
  std::string path;  // trimmed
  std::string message;
  std::string detail;  // the cause's text, trimmed
  bool temporary = false;
  base::Error err;

  std::string Text() const override { return message; }
  std::vector<base::Error> Causes() const override;
};

// The error body keys: "code", "operation", "path", "message", "detail", "temporary"; operation,
// path and detail are left out when empty, temporary when false.
boost::json::value ToJson(const Error& e);

// Wraps a failed file operation once: an absent error stays absent, and an error that already
// is or wraps an Error is returned unchanged so the innermost operation and path are kept.
// Unrecognised failures get the code "file_io_error".
base::Error Wrap(std::string_view op, std::string_view path, const base::Error& err);

// The Error that err is or wraps (the outermost one), or a new one for an error of a recognised
// kind; null when err is absent or of no recognised kind.
std::shared_ptr<const Error> Classify(const base::Error& err);

// True when err classifies as "file_permission_denied".
bool IsPermission(const base::Error& err);

}  // namespace velnor::apperr
