/*
 * Splits a header value at its first ";" and reads the two halves one after the other.
 * ConsumeToken, SkipBlanks and ConsumeValue take the text as a view by reference and eat what they
 * accept from its front, so what is left tells the caller what follows. ParseMediaType reads the
 * type, then loops over the parameters, and ends at the first error without handing out a partial
 * result.
 */
#include "lib/base/mediatype.h"

#include "lib/base/strings.h"

namespace velnor::base {
namespace {

bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// RFC 2045 token characters: printable ASCII without blanks and tspecials.
bool IsTokenChar(char c) { return c > ' ' && c < 0x7f && !IsTSpecial(c); }

// Returns an empty view and leaves s as it was when the first character is no token character;
// callers test for that.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// A token or a quoted string, where a backslash escapes only a special character (so the
// backslashes of a Windows file name stay); false when neither.
bool ConsumeValue(std::string_view& s, std::string* out) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return false;
    *out = std::string(tok);
    return true;
  }
  std::string v;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      *out = std::move(v);
      return true;
    }
    // The bounds check keeps a backslash at the very end from reading past the text; the value
    // then fails below for want of a closing quote.
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) c = s[++i];
    if (c == '\r' || c == '\n') return false;
    v.push_back(c);
  }
  return false;
}

Error MimeError(std::string_view text) { return NewError(std::string(text)); }

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  std::string_view s = value;
  if (size_t semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
  s = TrimSpace(s);
  MediaType out;
  std::string_view major = ConsumeToken(s);
  if (major.empty()) return Unexpected(MimeError("mime: no media type"));
  out.type = ToLowerASCII(major);
  // A value without a slash, such as form-data, skips this block and keeps its single token as the
  // type.
  if (!s.empty()) {
    if (s.front() != '/') return Unexpected(MimeError("mime: expected slash after first token"));
    s.remove_prefix(1);
    std::string_view minor = ConsumeToken(s);
    if (minor.empty()) return Unexpected(MimeError("mime: expected token after slash"));
    if (!s.empty()) return Unexpected(MimeError("mime: unexpected content after media subtype"));
    out.type += '/';
    out.type += ToLowerASCII(minor);
  }

  std::string_view rest = value;
  size_t semi = rest.find(';');
  // rest starts at the ";" itself, because each round of the loop expects one in front; without a
  // ";" it is empty and there are no parameters.
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
  while (true) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Unexpected(MimeError("mime: invalid media parameter"));
    rest.remove_prefix(1);
    SkipBlanks(rest);
    if (TrimSpace(rest).empty()) break;  // a trailing ";" is tolerated
    std::string_view name = ConsumeToken(rest);
    SkipBlanks(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return Unexpected(MimeError("mime: invalid media parameter"));
    }
    rest.remove_prefix(1);
    SkipBlanks(rest);
    std::string v;
    if (!ConsumeValue(rest, &v)) return Unexpected(MimeError("mime: invalid media parameter"));
    // Names are lowered before the insert, so "a=1; A=2" collides here instead of keeping one
    // value silently.
    auto [it, inserted] = out.params.emplace(ToLowerASCII(name), std::move(v));
    if (!inserted) return Unexpected(MimeError("mime: duplicate parameter name"));
  }
  return out;
}

}  // namespace velnor::base
