// A validating scanner over JSON text that keeps values as their raw text: the connection
// needs ids and payloads exactly as the peer wrote them (7.50 stays 7.50), which a parser
// into numbers would lose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::acp::internal {

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

struct ScannedValue {
  JsonKind kind;
  size_t begin = 0;  // offset of the value's first byte
  size_t end = 0;    // offset just past the value
};

// JSON's own white space (space, tab, line feed, carriage return).
bool IsJsonSpace(char c);
size_t SkipJsonSpace(std::string_view s, size_t pos);

// Scans one JSON value starting at pos (leading white space allowed). Errors read like a JSON
// reader's: "unexpected end of JSON input", "invalid character 'x' looking for beginning of
// value".
base::Result<ScannedValue> ScanValue(std::string_view s, size_t pos = 0);

// The members of a JSON object text, in order, each key decoded and each value raw. Fails
// for malformed text and for valid JSON that is not an object (a "not an object" error).
struct RawMember {
  std::string key;
  std::string_view value;
  JsonKind kind;
};
base::Result<std::vector<RawMember>> SplitObject(std::string_view text);
// True when the error came from SplitObject on well-formed JSON that is not an object.
bool IsNotObjectError(const base::Error& err);

// The characters of a raw JSON string literal (quotes included in raw); escapes resolved,
// unpaired surrogates become U+FFFD.
std::string DecodeString(std::string_view raw);

// The JSON text with all white space outside strings removed; fails for malformed text or
// trailing data.
base::Result<std::string> Compact(std::string_view text);

}  // namespace velnor::acp::internal
