// UTF-8 validity as a position, for callers that cut or decode text themselves and would
// otherwise scan it twice.
#pragma once

#include <cstddef>
#include <string_view>

namespace velnor::base {

// The length of the longest valid UTF-8 prefix of s (s.size() when all of s is valid), by the
// same rules as ValidUTF8.
size_t ValidUTF8Prefix(std::string_view s);

// The length of s less a character that its end cuts short (a lead byte among its last three
// whose sequence runs past the end, with what follows it): cut there, text given in pieces
// reads as the whole text would, a bad byte staying bad on its own.
size_t WholeUTF8Prefix(std::string_view s);

}  // namespace velnor::base
