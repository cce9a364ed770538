// Media types as HTTP and MIME write them ("text/plain; charset=utf-8"), read the way Go's
// mime.ParseMediaType reads them: the type lower-cased, parameters by lower-cased name.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::base {

struct MediaType {
  std::string type;                           // "type/subtype" or a lone token, lower case
  std::map<std::string, std::string> params;  // names lower case, quoted values unquoted
};

// Parses a Content-Type or Content-Disposition value. Fails with "mime: no media type",
// "mime: expected slash after first token", "mime: expected token after slash", "mime: unexpected
// content after media subtype", "mime: invalid media parameter" or "mime: duplicate parameter
// name".
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace velnor::base
