// Errors are values: a cheap, copyable, nullable handle with a text and a chain of causes.
// Sentinels are compared by identity; Is and As walk the chain as Go's errors package does.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/format.h"

namespace velnor::base {

class Error;

// What an error is made of. Derive from it for errors that carry fields (apperr::Error, ...).
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text.
  virtual std::string Text() const = 0;
  // The direct causes (Go's Unwrap); most errors have none or one.
  virtual std::vector<Error> Causes() const;
  // Lets an error match a sentinel it is not identical to (an errno matching kErrNotExist).
  virtual bool Matches(const Error& target) const;
};

class Error {
 public:
  // The absent error.
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  // True when an error is present.
  explicit operator bool() const { return value_ != nullptr; }
  // The text; empty for the absent error.
  std::string Message() const { return value_ ? value_->Text() : std::string(); }
  std::string String() const { return Message(); }
  // Direct causes; empty for the absent error.
  std::vector<Error> Causes() const;
  // The first direct cause, or the absent error.
  Error Unwrap() const;
  const ErrorValue* value() const { return value_.get(); }
  const std::shared_ptr<const ErrorValue>& shared() const { return value_; }

  // Identity: two handles are equal when they hold the same error.
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A value or an error. [[nodiscard]]: dropping one does not compile (std::expected of libstdc++ 12
// is not nodiscard itself).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

// A new error with this text; every call makes a distinct identity (for sentinels).
Error NewError(std::string text);

// Go's fmt.Errorf: the text is the formatted text; every %w argument becomes a cause.
Error ErrorfArgs(std::string_view format, std::initializer_list<FmtArg> args);
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfArgs(format, {FmtArg(args)...});
}

// The present errors joined: their texts separated by a line feed; absent when none is present.
Error Join(const std::vector<Error>& errs);
template <class... E>
Error Join(const Error& a, const E&... rest) {
  return Join(std::vector<Error>{a, rest...});
}

// True when err or any error in its chain is target (by identity) or matches it.
bool Is(const Error& err, const Error& target);

// The first error in the chain (depth first, outermost first) of type T, or null.
template <class T>
const T* As(const Error& err);
template <class T>
std::shared_ptr<const T> AsShared(const Error& err);

// Result helpers.
inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}
inline Status StatusOf(const Error& err) {
  if (err) return Unexpected(err);
  return {};
}
// Chaining that g++ 12's std::expected lacks: f(value) -> Result<U>.
template <class T, class F>
auto AndThen(Result<T>&& r, F&& f) -> decltype(f(std::move(*r))) {
  if (!r) return Unexpected(std::move(r).error());
  return f(std::move(*r));
}
// f(value) -> U, giving Result<U>.
template <class T, class F>
auto Transform(Result<T>&& r, F&& f) -> Result<decltype(f(std::move(*r)))> {
  if (!r) return Unexpected(std::move(r).error());
  return f(std::move(*r));
}

// Errors of the operating system. Texts follow the platform's wording in lower case:
// "no such file or directory"; a path error reads "open /x/y: no such file or directory".
class ErrnoError final : public ErrorValue {
 public:
  explicit ErrnoError(int errnum) : errnum_(errnum) {}
  int errnum() const { return errnum_; }
  std::string Text() const override;
  bool Matches(const Error& target) const override;

 private:
  int errnum_;
};

// An operation on a path that failed (Go's *fs.PathError); the cause is the errno or another error.
class PathError final : public ErrorValue {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string op_, path_;
  Error cause_;
};

// An operation on two paths (rename, link) that failed: "rename /a /b: file exists".
class LinkError final : public ErrorValue {
 public:
  LinkError(std::string op, std::string from, std::string to, Error cause)
      : op_(std::move(op)), from_(std::move(from)), to_(std::move(to)), cause_(std::move(cause)) {}
  std::string Text() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  std::string op_, from_, to_;
  Error cause_;
};

Error Errno(int errnum);
Error PathErr(std::string_view op, std::string_view path, int errnum);
Error PathErr(std::string_view op, std::string_view path, Error cause);
Error LinkErr(std::string_view op, std::string_view from, std::string_view to, int errnum);
// The errno found in the chain, if any.
std::optional<int> ErrnoOf(const Error& err);

// Kinds of file-system failure, matched by the errno errors of the chain as well as by identity.
extern const Error kErrNotExist;    // "file does not exist"; ENOENT
extern const Error kErrExist;       // "file already exists"; EEXIST, ENOTEMPTY
extern const Error kErrPermission;  // "permission denied"; EACCES, EPERM
extern const Error kErrInvalid;     // "invalid argument"; EINVAL
extern const Error kErrClosed;      // "file already closed"
inline bool IsNotExist(const Error& e) { return Is(e, kErrNotExist); }
inline bool IsExist(const Error& e) { return Is(e, kErrExist); }
inline bool IsPermission(const Error& e) { return Is(e, kErrPermission); }

// ---- implementation of the templates ----
namespace internal {
template <class Visit>
bool WalkChain(const Error& err, Visit&& visit, int depth = 0) {
  if (!err || depth > 100) return false;
  if (visit(err)) return true;
  for (const Error& c : err.Causes()) {
    if (WalkChain(c, visit, depth + 1)) return true;
  }
  return false;
}
}  // namespace internal

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  internal::WalkChain(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.value());
    return found != nullptr;
  });
  return found;
}

template <class T>
std::shared_ptr<const T> AsShared(const Error& err) {
  std::shared_ptr<const T> found;
  internal::WalkChain(err, [&](const Error& e) {
    found = std::dynamic_pointer_cast<const T>(e.shared());
    return found != nullptr;
  });
  return found;
}

}  // namespace velnor::base

// Early returns for Result/Status values.
#define VELNOR_CONCAT_INNER(a, b) a##b
#define VELNOR_CONCAT(a, b) VELNOR_CONCAT_INNER(a, b)
#define VELNOR_RETURN_IF_ERROR(expr)                                                           \
  do {                                                                                         \
    auto velnor_status_ = (expr);                                                              \
    if (!velnor_status_) return ::velnor::base::Unexpected(std::move(velnor_status_).error()); \
  } while (0)
#define VELNOR_ASSIGN_OR_RETURN(lhs, expr) \
  VELNOR_ASSIGN_OR_RETURN_IMPL(VELNOR_CONCAT(velnor_result_, __LINE__), lhs, expr)
#define VELNOR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                   \
  auto tmp = (expr);                                                   \
  if (!tmp) return ::velnor::base::Unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
