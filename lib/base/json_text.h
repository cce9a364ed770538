// JSON written as text straight away, for replies too large to build as values first; the same
// escaping as the writer of lib/base/json.h.
#pragma once

#include <string>
#include <string_view>

namespace velnor::base::json {

// Appends QuoteString(s, escape_html) to out.
void AppendQuoted(std::string* out, std::string_view s, bool escape_html = false);

}  // namespace velnor::base::json
