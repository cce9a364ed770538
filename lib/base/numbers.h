// Reading numbers from text as Go's strconv does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velnor::base {

// strconv.ParseInt(s, 10, 64): an optional "+" or "-" and decimal digits, nothing else (no
// blanks); nothing for any other text or a value beyond the int64 range.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace velnor::base
