// JSON string literals of text already known to be valid UTF-8, for replies that carry large
// texts (file contents) and have checked them once already.
#pragma once

#include <string>
#include <string_view>

namespace velnor::base::json {

// Appends the same literal as QuoteString(s, escape_html), without checking the UTF-8 again: s
// must be valid UTF-8 (ValidUTF8), or the output may not be.
void AppendQuotedValidUTF8(std::string& out, std::string_view s, bool escape_html);

}  // namespace velnor::base::json
