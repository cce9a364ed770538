/*
 * Builds error values and decides what they match. The factory functions put a concrete ErrorValue
 * behind a shared handle, and Is walks its causes, testing each error for identity first and then
 * through Matches. Errno errors use Matches to answer to the file-system sentinels defined at the
 * end, so callers can test the kind of failure without comparing texts.
 */
#include "lib/base/errors.h"

#include <cerrno>
#include <cstring>

namespace velnor::base {
namespace {

// A leaf: it inherits the empty Causes() and the Matches() that refuses everything, so only
// identity can match it.
class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// The text is formatted once, before construction; the causes are kept only so that the chain can
// be walked.
class WrapError final : public ErrorValue {
 public:
  WrapError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinError final : public ErrorValue {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text = msg ? msg : "unknown error";
  // Lowers ASCII letters only, whatever the locale: "Permission denied" becomes "permission
  // denied".
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::vector<Error> ErrorValue::Causes() const { return {}; }
bool ErrorValue::Matches(const Error&) const { return false; }

std::vector<Error> Error::Causes() const {
  return value_ ? value_->Causes() : std::vector<Error>{};
}

// Gives a cause only when there is exactly one. An error with two, such as one from two %w
// arguments, yields the absent error, and its causes are reached through Causes().
Error Error::Unwrap() const {
  if (!value_) return Error();
  auto causes = value_->Causes();
  return causes.size() == 1 ? causes[0] : Error();
}

Error NewError(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error ErrorfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  std::vector<const Error*> wrapped;
  std::string text = SprintfArgs(format, args, &wrapped);
  std::vector<Error> causes;
  for (const Error* e : wrapped) {
    // A %w given an absent error still takes part in the formatting but adds no cause; if none is
    // left, the result is a plain text error.
    if (*e) causes.push_back(*e);
  }
  if (causes.empty()) return NewError(std::move(text));
  return Error(std::make_shared<WrapError>(std::move(text), std::move(causes)));
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> present;
  for (const Error& e : errs) {
    if (e) present.push_back(e);
  }
  if (present.empty()) return Error();
  // A single present error is wrapped too, so Join(a) is not equal to a, though Is(Join(a), a)
  // holds.
  return Error(std::make_shared<JoinError>(std::move(present)));
}

bool Is(const Error& err, const Error& target) {
  // WalkChain returns false for an absent err, so without this line Is(Error(), Error()) would be
  // false.
  if (!target) return !err;
  return internal::WalkChain(
      err, [&](const Error& e) { return e == target || e.value()->Matches(target); });
}

std::string ErrnoError::Text() const { return ErrnoText(errnum_); }

// Compares target by identity, so a wrapped sentinel passed as the target matches nothing here.
bool ErrnoError::Matches(const Error& target) const {
  if (target == kErrNotExist) return errnum_ == ENOENT;
  if (target == kErrExist) return errnum_ == EEXIST || errnum_ == ENOTEMPTY;
  if (target == kErrPermission) return errnum_ == EACCES || errnum_ == EPERM;
  if (target == kErrInvalid) return errnum_ == EINVAL;
  return false;
}

std::string PathError::Text() const { return op_ + " " + path_ + ": " + cause_.Message(); }

std::string LinkError::Text() const {
  return op_ + " " + from_ + " " + to_ + ": " + cause_.Message();
}

// Each call makes a new identity: two Errno(ENOENT) values are not equal, yet both match
// kErrNotExist.
Error Errno(int errnum) { return Error(std::make_shared<ErrnoError>(errnum)); }

Error PathErr(std::string_view op, std::string_view path, int errnum) {
  return PathErr(op, path, Errno(errnum));
}

Error PathErr(std::string_view op, std::string_view path, Error cause) {
  return Error(std::make_shared<PathError>(std::string(op), std::string(path), std::move(cause)));
}

Error LinkErr(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  return Error(std::make_shared<LinkError>(std::string(op), std::string(from), std::string(to),
                                           Errno(errnum)));
}

// Needs a real ErrnoError in the chain: kErrNotExist alone gives nullopt, although IsNotExist
// accepts it.
std::optional<int> ErrnoOf(const Error& err) {
  const ErrnoError* e = As<ErrnoError>(err);
  if (!e) return std::nullopt;
  return e->errnum();
}

const Error kErrNotExist = NewError("file does not exist");
const Error kErrExist = NewError("file already exists");
const Error kErrPermission = NewError("permission denied");
const Error kErrInvalid = NewError("invalid argument");
// ErrnoError::Matches does not know this one, so no errno error matches it.
const Error kErrClosed = NewError("file already closed");

}  // namespace velnor::base
