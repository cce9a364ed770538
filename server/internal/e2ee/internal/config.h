// Reading and writing e2ee.json and the base62 texts of its values, for the package's own files
// and its tests.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "server/internal/e2ee/config.h"

namespace velnor::e2ee::internal {

inline constexpr std::string_view kBase62Alphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The bytes as one unsigned big-endian number in base 62, most significant digit first, without
// leading zeros; "0" for no bytes or the value zero.
std::string EncodeBase62(std::string_view bytes);
// Base62 text of n cryptographic random bytes; kErrPositiveLength for n <= 0.
base::Result<std::string> RandomBase62(int n);

// The file's content; a missing file is the empty configuration, any other error is returned.
base::Result<Config> LoadConfig(std::string_view path);
// Writes the file indented by two spaces with one final newline, through a temporary sibling
// renamed over the target, with mode 0600.
base::Status SaveConfig(std::string_view path, const Config& cfg);

}  // namespace velnor::e2ee::internal
