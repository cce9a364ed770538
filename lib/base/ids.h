// Random identifiers from the cryptographic random source.
#pragma once

#include <string>

#include "lib/base/errors.h"

namespace velnor::base {

// n random bytes; aborts only if the system's random source fails.
std::string RandomBytes(size_t n);
// Lower-case hexadecimal text of n random bytes (2n digits).
std::string RandomHex(size_t n);
// Unpadded base64url text of n random bytes.
std::string RandomBase64URL(size_t n);
std::string HexEncode(std::string_view bytes);
std::string Base64URLEncode(std::string_view bytes);  // unpadded
Result<std::string> Base64URLDecode(std::string_view text);  // padding optional
std::string Base64StdEncode(std::string_view bytes);  // padded
Result<std::string> Base64StdDecode(std::string_view text);
// SHA-256 digest of data as lower-case hex.
std::string SHA256Hex(std::string_view data);

}  // namespace velnor::base
