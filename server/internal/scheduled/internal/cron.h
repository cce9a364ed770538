// The five-field cron expressions of scheduled tasks and the search for their next activation.
// Matching follows the calendar of a time zone from the system's zone database, walking months,
// days, hours and minutes the way a wall clock does, so that daylight-saving gaps and repeats
// land on the same instants as the usual cron libraries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/base/time.h"

namespace date {
class time_zone;
}

namespace velnor::scheduled::cron {

// A zone of the database; null stands for UTC.
using Zone = const date::time_zone*;

// The machine's local zone (TZ, else /etc/localtime); UTC when neither names a known zone.
Zone LocalZone();
// A zone by name as a "TZ=" prefix names it: "" and "UTC" are UTC, "Local" the local zone.
// Errors: "unknown time zone NAME", "time: invalid location name".
base::Result<Zone> LoadZone(std::string_view name);

// One parsed expression as bit sets (bit 63 of a field: it was written with "*" or "?" and no
// step of 2 or more).
struct Schedule {
  uint64_t second = 1;  // always second 0
  uint64_t minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  // Without a zone of its own the expression matches in the zone of the time it is given.
  bool has_zone = false;
  Zone zone = nullptr;
};

// Parses "[TZ=zone |CRON_TZ=zone ]min hour dom month dow"; descriptors ("@daily") are refused.
base::Result<Schedule> Parse(std::string_view spec);

// The first activation strictly after t, where t is read in zone `in` (the schedule's own zone
// wins); the zero time when none falls within five years.
base::Time Next(const Schedule& s, base::Time t, Zone in);

// RFC 3339 with up to nine fraction digits in the zone: "Z" for a zero offset, else "+hh:mm".
std::string FormatInZone(base::Time t, Zone zone);

}  // namespace velnor::scheduled::cron
