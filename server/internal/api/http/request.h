// Query parameters as the handlers read them. Each reads the first value of the parameter,
// trimmed; absent or blank counts as not given.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "lib/net/http.h"

namespace velnor::api {

// 0 when not given; "<name> must be non-negative" for anything but a base-10 integer >= 0.
base::Result<int64_t> ParseNonNegativeInt64Query(const net::Request& req, std::string_view name);
// 0 when not given; "<name> must be positive" for anything but a base-10 integer > 0.
base::Result<int64_t> ParsePositiveIntQuery(const net::Request& req, std::string_view name);
// The zero time when not given; "<name> must be RFC3339" for anything but an RFC 3339 time,
// which is read as that instant in UTC.
base::Result<base::Time> ParseOptionalTimeQuery(const net::Request& req, std::string_view name);
// "1", "true", "yes" or "on" in any letter case.
bool TruthyQuery(const net::Request& req, std::string_view name);

}  // namespace velnor::api
