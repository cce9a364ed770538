// Random identifiers from the cryptographic random source, and the byte-text encodings and
// digests that identifiers, keys and tokens are written in.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::base {

// n random bytes; aborts only if the system's random source fails.
std::string RandomBytes(size_t n);
// Lower-case hexadecimal text of n random bytes (2n digits).
std::string RandomHex(size_t n);
// Unpadded base64url text of n random bytes.
std::string RandomBase64URL(size_t n);
std::string HexEncode(std::string_view bytes);  // lower case
// Upper or lower case; "encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length
// hex string".
Result<std::string> HexDecode(std::string_view text);
std::string Base64URLEncode(std::string_view bytes);  // unpadded
// Padding optional; "illegal base64 data at input byte <n>". Line breaks are ignored.
Result<std::string> Base64URLDecode(std::string_view text);
std::string Base64StdEncode(std::string_view bytes);  // padded
// Appends Base64StdEncode(bytes) to *out, for a text built in one buffer.
void AppendBase64Std(std::string* out, std::string_view bytes);
// The length of Base64StdEncode of n bytes.
constexpr size_t Base64StdEncodedLen(size_t n) { return (n + 2) / 3 * 4; }
// Padding required, as Go's base64.StdEncoding has it; line breaks are ignored.
Result<std::string> Base64StdDecode(std::string_view text);
// SHA-256 digest of data as lower-case hex.
std::string SHA256Hex(std::string_view data);
// SHA-256 digest of data, 32 raw bytes.
std::string SHA256(std::string_view data);

}  // namespace velnor::base
