// Go-style formatting: the messages and log lines of the service are written with the verbs
// %s %v %d %q %x %X %t %f %g %e %c %w %% (with flags, width and precision), so the texts read
// exactly as they are given, whatever the argument's C++ type.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velnor::base {

class Error;

// One argument of Sprintf. Holds a view of strings: it must not outlive the call.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError, kDuration, kNil, kStrings };

  FmtArg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), str_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FmtArg(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}
  FmtArg(char c) : kind_(Kind::kInt), i_(c) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) FmtArg(T v)
      : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : kind_(Kind::kUint), u_(v) {}
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kDouble), d_(static_cast<double>(v)) {}
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}
  FmtArg(const std::vector<std::string>& v) : kind_(Kind::kStrings), strs_(&v) {}
  // Any type with a String() method prints as that text.
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  FmtArg(const T& t) : kind_(Kind::kString), owned_(t.String()), str_(owned_) {}
  FmtArg(const FmtArg& o)
      : kind_(o.kind_),
        i_(o.i_),
        u_(o.u_),
        d_(o.d_),
        err_(o.err_),
        strs_(o.strs_),
        owned_(o.owned_),
        str_(o.str_.data() == o.owned_.data() ? owned_ : o.str_) {}
  FmtArg& operator=(const FmtArg&) = delete;

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error* err() const { return err_; }
  const std::vector<std::string>* strs() const { return strs_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  const Error* err_ = nullptr;
  const std::vector<std::string>* strs_ = nullptr;
  std::string owned_;
  std::string_view str_;
};

// Formats with Go's verbs. A %w prints its error like %v; Errorf also keeps it as a cause.
// A verb without an argument prints "%!v(MISSING)"; extra arguments are appended as Go does.
std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args,
                        std::vector<const Error*>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, {FmtArg(args)...});
}

// Go's %q of a string: double-quoted, with Go escapes; invalid UTF-8 bytes as \x escapes.
std::string Quote(std::string_view s);

// Go's text of a duration in nanoseconds: "72h0m0s", "1.5s", "250ms", "0s".
std::string DurationString(int64_t nanos);
template <class Rep, class Period>
std::string DurationString(std::chrono::duration<Rep, Period> d) {
  return DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Go's shortest %v of a float64 ("1.5", "1e+21", "0.0001").
std::string FormatFloat(double v);

}  // namespace velnor::base
