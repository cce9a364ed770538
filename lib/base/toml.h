// TOML basic strings, for the places that write TOML text (configuration overrides on a command
// line, other programs' configuration files).
#pragma once

#include <string>
#include <string_view>

namespace velnor::base {

// A TOML basic string: double quotes around the text, with \" \\ \b \t \n \f \r and \uXXXX for
// the other control characters (TOML knows no \a, \v or \xNN), invalid UTF-8 replaced by U+FFFD
// (a TOML document is UTF-8).
std::string TomlQuote(std::string_view s);
// True when the text can stand as a bare TOML key: a non-empty run of ASCII letters, digits, "_"
// and "-".
bool TomlBareKey(std::string_view s);
// The text as a TOML key: bare when TomlBareKey, else TomlQuote.
std::string TomlKey(std::string_view s);
// Decodes a TOML basic string literal, quotes included; false when it is not one.
bool TomlUnquote(std::string_view quoted, std::string* out);

}  // namespace velnor::base
