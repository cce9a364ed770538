// Text recognition for file reads: which extensions count as text, decoding of UTF-16 and
// GB18030 bytes into UTF-8, and the media type of an extension from a table compiled in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velnor::fs {

// Whether an extension (with its dot, any letter case) is one of the text-like extensions for
// which encodings beyond UTF-8 are recognised.
bool IsTextLikeExt(std::string_view ext);

struct DecodedText {
  std::string text;      // UTF-8
  std::string encoding;  // "utf-16" or "gb18030"
};
// Recognises UTF-16 (with a byte order mark, or by its zero bytes) and then GB18030 for a
// text-like extension; nullopt when neither applies. Never fails: bad sequences become U+FFFD.
std::optional<DecodedText> TryDecodeText(std::string_view data, std::string_view ext);

// The media type registered for an extension (with its dot; letter case does not matter), "" when
// none. The table is part of the program so results do not depend on the host.
std::string_view MimeTypeByExtension(std::string_view ext);

}  // namespace velnor::fs
