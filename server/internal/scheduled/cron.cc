// The cron engine. The search walks the wall clock of the zone with the same steps as the common
// Go cron library (whole months, then days, hours, minutes), and the civil-time arithmetic below
// reproduces Go's time.Date normalisation so that nonexistent and repeated local times resolve
// to the same instants.
#include "server/internal/scheduled/internal/cron.h"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace velnor::scheduled::cron {
namespace {

using base::Errorf;
using base::Unexpected;

// Marks a field written as "*" or "?". Field values end at 59, so bit 63 never collides with one.
// DayMatches needs the mark to tell an unrestricted day field from one that lists every value.
constexpr uint64_t kStarBit = uint64_t{1} << 63;

struct Bounds {
  uint64_t min, max;
  const std::array<std::string_view, 12>* names;  // value of names[i] is i + name_base
  // 1 for months, so "jan" is 1, and 0 for weekdays, so "sun" is 0.
  uint64_t name_base;
  // The weekday table fills only 7 of its 12 entries. Stopping at this count keeps an empty token,
  // such as the one before the hyphen in "-5", from matching a blank entry.
  size_t name_count;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kDowNames = {"sun", "mon", "tue", "wed",
                                                        "thu", "fri", "sat"};

constexpr Bounds kMinutes{0, 59, nullptr, 0, 0};
constexpr Bounds kHours{0, 23, nullptr, 0, 0};
constexpr Bounds kDom{1, 31, nullptr, 0, 0};
constexpr Bounds kMonths{1, 12, &kMonthNames, 1, 12};
// Sunday is 0 only; a 7 is refused as above the maximum.
constexpr Bounds kDow{0, 6, &kDowNames, 0, 7};

// The length of the white-space character at s[i] (Unicode's, as Go's strings.Fields splits
// on), or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Yields 0 past the end, so a sequence cut off by the end of the string matches none of the
  // patterns below.
  auto cont = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (cont(1) == 0x85 || cont(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && cont(1) == 0x9A && cont(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && cont(1) == 0x80) {
    const unsigned char t = cont(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && cont(1) == 0x81 && cont(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && cont(1) == 0x80 && cont(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Runs of white space count as one separator, and blanks at either end add no field. Advancing j
// by single bytes is enough, because no space sequence begins with a UTF-8 continuation byte.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      size_t n = SpaceAt(s, i);
      if (n == 0) break;
      i += n;
    }
    size_t j = i;
    while (j < s.size() && SpaceAt(s, j) == 0) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Always returns at least one part, even for an empty string, so callers may use element 0
// unchecked. The parts are views into s and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Go's strconv.Atoi with its error texts.
base::Result<int64_t> Atoi(std::string_view s0) {
  auto fail = [&](std::string_view why) {
    return Unexpected(
        base::NewError("strconv.Atoi: parsing " + base::Quote(s0) + ": " + std::string(why)));
  };
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");
  // The largest magnitude allowed: 2^63 for a negative number, one less for a positive one.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. With the positive limit 9223372036854775807 and
    // n = 922337203685477580, a digit 7 still passes, while 8 gives (limit - 8) / 10 =
    // 922337203685477579 and is refused.
    if (n > (limit - d) / 10) return fail("value out of range");
    n = n * 10 + d;
  }
  // The magnitude 2^63 does not fit in int64_t, so it cannot be converted and then negated like
  // the others.
  if (neg) return n == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -int64_t(n);
  return static_cast<int64_t>(n);
}

base::Result<uint64_t> MustParseInt(std::string_view expr) {
  auto num = Atoi(expr);
  if (!num) {
    return Unexpected(Errorf("failed to parse int from %s: %s", expr, num.error().Message()));
  }
  if (*num < 0) return Unexpected(Errorf("negative number (%d) not allowed: %s", *num, expr));
  return static_cast<uint64_t>(*num);
}

// Names match in any case. Text that is no known name falls through to the number parser, so a
// misspelt month is reported as a failed integer.
base::Result<uint64_t> ParseIntOrName(std::string_view expr, const Bounds& r) {
  if (r.names != nullptr) {
    std::string lower = Lower(expr);
    for (size_t i = 0; i < r.name_count; ++i) {
      if ((*r.names)[i] == lower) return r.name_base + i;
    }
  }
  return MustParseInt(expr);
}

// Needs step of at least 1 and max below 64, which ParseRange checks first: a zero step would loop
// for ever and a larger shift is undefined. Bits(0, 59, 15) sets bits 0, 15, 30 and 45.
uint64_t Bits(uint64_t min, uint64_t max, uint64_t step) {
  uint64_t bits = 0;
  for (uint64_t i = min; i <= max; i += step) bits |= uint64_t{1} << i;
  return bits;
}

// Turns one item of a comma list into a bit set: "10-20/5" gives bits 10, 15 and 20, and "50/5" in
// the minutes gives 50 and 55. The bounds are checked only after the step is known, because a step
// can move the end.
base::Result<uint64_t> ParseRange(std::string_view expr, const Bounds& r) {
  std::vector<std::string_view> range_and_step = Split(expr, '/');
  std::vector<std::string_view> low_high = Split(range_and_step[0], '-');
  const bool single = low_high.size() == 1;
  uint64_t start = 0, end = 0, step = 1, extra = 0;
  if (low_high[0] == "*" || low_high[0] == "?") {
    start = r.min;
    end = r.max;
    extra = kStarBit;
  } else {
    VELNOR_ASSIGN_OR_RETURN(start, ParseIntOrName(low_high[0], r));
    if (low_high.size() == 1) {
      end = start;
    } else if (low_high.size() == 2) {
      VELNOR_ASSIGN_OR_RETURN(end, ParseIntOrName(low_high[1], r));
    } else {
      return Unexpected(Errorf("too many hyphens: %s", expr));
    }
  }
  if (range_and_step.size() == 2) {
    VELNOR_ASSIGN_OR_RETURN(step, MustParseInt(range_and_step[1]));
    // "N/step" runs from N to the field's maximum.
    if (single) end = r.max;
    if (step > 1) extra = 0;
  } else if (range_and_step.size() > 2) {
    return Unexpected(Errorf("too many slashes: %s", expr));
  }
  if (start < r.min) {
    return Unexpected(Errorf("beginning of range (%d) below minimum (%d): %s", start, r.min, expr));
  }
  if (end > r.max) {
    return Unexpected(Errorf("end of range (%d) above maximum (%d): %s", end, r.max, expr));
  }
  // Ranges do not wrap around: "fri-mon" is 5 to 1 and is refused.
  if (start > end) {
    return Unexpected(
        Errorf("beginning of range (%d) beyond end of range (%d): %s", start, end, expr));
  }
  if (step == 0) return Unexpected(Errorf("step of range should be a positive number: %s", expr));
  return Bits(start, end, step) | extra;
}

base::Result<uint64_t> ParseField(std::string_view field, const Bounds& r) {
  // The parts are joined by OR, the star mark included, so "*,5" still counts as a star. A field
  // of commas alone stays 0, which no value matches.
  uint64_t bits = 0;
  for (std::string_view part : Split(field, ',')) {
    if (part.empty()) continue;  // "1,,2" and "," as the usual parsers read them
    VELNOR_ASSIGN_OR_RETURN(uint64_t b, ParseRange(part, r));
    bits |= b;
  }
  return bits;
}

// ---- civil time in a zone, as Go's time package computes it ----

constexpr int64_t kDay = 86400;

// Rounds towards minus infinity for times before 1970: one second before the epoch is day -1,
// where plain division would give day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day at the end of the year. For the epoch itself y becomes 1969, era 4, yoe 369, doy 306
// and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year, month, day, hour, minute, second, weekday;
};

// Expects seconds with the zone's offset already added, and does no zone lookup itself.
Civil CivilFromLocal(int64_t local) {
  int64_t days = FloorDiv(local, kDay);
  int64_t secs = local - days * kDay;
  auto ymd = date::year_month_day{date::sys_days{date::days{days}}};
  Civil c{};
  c.year = int(ymd.year());
  c.month = unsigned(ymd.month());
  c.day = unsigned(ymd.day());
  c.hour = secs / 3600;
  c.minute = secs / 60 % 60;
  c.second = secs % 60;
  c.weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder takes the sign of days: day -5 gives -1, which becomes 6, a Saturday.
  if (c.weekday < 0) c.weekday += 7;
  return c;
}

// An offset in seconds and the UTC seconds between which it holds, begin included and end
// excluded.
struct Period {
  int64_t offset, begin, end;
};

Period Lookup(Zone z, int64_t unix) {
  // A null zone stands for UTC throughout: one period without end at offset 0.
  if (z == nullptr) {
    return {0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  }
  date::sys_info info = z->get_info(date::sys_seconds{std::chrono::seconds{unix}});
  return {info.offset.count(), info.begin.time_since_epoch().count(),
          info.end.time_since_epoch().count()};
}

// An instant with the zone it is read in (whole seconds: the search never needs fractions).
struct ZTime {
  int64_t unix;
  Zone zone;
  Civil civil() const { return CivilFromLocal(unix + Lookup(zone, unix).offset); }
};

// Go's time.Date: fields out of range are carried; a local time that a zone change skips or
// repeats takes the offset of the period the plain reading falls in, as Go does.
ZTime Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
           Zone z) {
  int64_t m = month - 1;
  // Month 13 gives m = 12, hence January of the next year; floor division carries month 0 back to
  // December in the same way.
  year += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  int64_t unix =
      (DaysFromCivil(year, m + 1, 1) + day - 1) * kDay + hour * 3600 + minute * 60 + second;
  // A first guess that reads the local time as if it were UTC. It can land on the wrong side of a
  // zone change, which the check below corrects.
  Period p = Lookup(z, unix);
  if (p.offset != 0) {
    int64_t utc = unix - p.offset;
    // At 02:30 on New York's spring change day the guess finds -5 h, which gives 07:30 UTC, after
    // the change at 07:00. The second lookup finds -4 h, so the result is 06:30 UTC, or 01:30
    // local time.
    if (utc < p.begin || utc >= p.end) p = Lookup(z, utc);
    unix -= p.offset;
  }
  return {unix, z};
}

// Moves the wall clock, not elapsed time: a day across a zone change may last 23 or 25 hours. A
// day the target month lacks spills into the following month, so Next goes to day 1 before it adds
// months.
ZTime AddDate(const ZTime& t, int64_t months, int64_t days) {
  Civil c = t.civil();
  return Date(c.year, c.month + months, c.day + days, c.hour, c.minute, c.second, t.zone);
}

bool Has(uint64_t bits, int64_t v) { return (bits >> v) & 1; }

bool DayMatches(const Schedule& s, const Civil& c) {
  bool dom_match = Has(s.dom, c.day);
  bool dow_match = Has(s.dow, c.weekday);
  // With a star in either field the other one decides, since the star matches every day. With both
  // restricted either is enough: "0 0 13 * 5" fires on each 13th and on each Friday.
  if ((s.dom & kStarBit) != 0 || (s.dow & kStarBit) != 0) return dom_match && dow_match;
  return dom_match || dow_match;
}

}  // namespace

// The C library's rule, which the service's own clock text follows too: TZ when set (empty
// meaning UTC, a leading ":" ignored), else the system's configured zone.
Zone LocalZone() {
  // Worked out once, at the first call, and safe across threads. A later change of TZ has no
  // effect.
  static const Zone local = []() -> Zone {
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
      std::string_view name(tz);
      if (name.starts_with(":")) name.remove_prefix(1);
      // 20 is the length of that prefix, so a full path to a zone file is reduced to the zone's
      // name.
      if (name.starts_with("/usr/share/zoneinfo/")) name.remove_prefix(20);
      if (name.empty() || name == "Local") return nullptr;
      // locate_zone throws for an unknown name; the zone then falls back to UTC.
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
        return nullptr;
      }
    }
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return local;
}

base::Result<Zone> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone{nullptr};
  if (name == "Local") return LocalZone();
  // Refuses names shaped like paths before any lookup. name[0] exists because the empty name has
  // already returned.
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
    return Unexpected(base::NewError("time: invalid location name"));
  }
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Unexpected(base::NewError("unknown time zone " + std::string(name)));
  }
}

base::Result<Schedule> Parse(std::string_view spec) {
  if (spec.empty()) return Unexpected(base::NewError("empty spec string"));
  Schedule s;
  std::string rest(spec);
  if (spec.starts_with("TZ=") || spec.starts_with("CRON_TZ=")) {
    // In "CRON_TZ=Asia/Tokyo 0 9 * * *" the zone name runs from the "=" to the first blank.
    // Without a blank nothing is left for the fields, and the count check below fails.
    size_t blank = spec.find(' ');
    size_t eq = spec.find('=');
    std::string_view name =
        blank == std::string_view::npos ? spec.substr(eq + 1) : spec.substr(eq + 1, blank - eq - 1);
    auto zone = LoadZone(name);
    if (!zone) {
      return Unexpected(Errorf("provided bad location %s: %v", name, zone.error()));
    }
    // "Local" is the same as no zone: the time's own zone decides.
    s.has_zone = name != "Local";
    s.zone = *zone;
    rest = blank == std::string_view::npos ? "" : std::string(base::TrimSpace(spec.substr(blank)));
  }
  if (rest.starts_with("@")) {
    return Unexpected(Errorf("parser does not accept descriptors: %v", rest));
  }
  std::vector<std::string> fields = Fields(rest);
  // The seconds are not part of the text; s.second keeps the value Schedule starts with.
  if (fields.size() != 5) {
    return Unexpected(Errorf("expected exactly %d fields, found %d: %s", 5, fields.size(), fields));
  }
  VELNOR_ASSIGN_OR_RETURN(s.minute, ParseField(fields[0], kMinutes));
  VELNOR_ASSIGN_OR_RETURN(s.hour, ParseField(fields[1], kHours));
  VELNOR_ASSIGN_OR_RETURN(s.dom, ParseField(fields[2], kDom));
  VELNOR_ASSIGN_OR_RETURN(s.month, ParseField(fields[3], kMonths));
  VELNOR_ASSIGN_OR_RETURN(s.dow, ParseField(fields[4], kDow));
  return s;
}

// Returns the first matching second after from, or an empty time if none is found. Each loop moves
// one field forward until it matches. When a field rolls over, the larger fields may no longer
// match, so the search returns to the month.
base::Time Next(const Schedule& s, base::Time from, Zone in) {
  // A zone named in the spec wins over the caller's.
  const Zone loc = s.has_zone ? s.zone : in;
  // The upcoming whole second.
  ZTime t{from.Unix() + 1, loc};
  // Set at the first move, which also resets all smaller fields to their start. Later moves begin
  // from an already reset time, so resetting again is not needed.
  bool added = false;
  // Ends the search for schedules that never match, such as 30 February.
  const int64_t year_limit = t.civil().year + 5;

  // A field that wraps around starts the search again from the month.
wrap : {
  Civil c = t.civil();
  if (c.year > year_limit) return base::Time();
  while (!Has(s.month, c.month)) {
    if (!added) {
      added = true;
      t = Date(c.year, c.month, 1, 0, 0, 0, loc);
    }
    t = AddDate(t, 1, 0);
    c = t.civil();
    // January means that the year has changed, so the limit must be checked again.
    if (c.month == 1) goto wrap;
  }
  while (!DayMatches(s, c)) {
    if (!added) {
      added = true;
      t = Date(c.year, c.month, c.day, 0, 0, 0, loc);
    }
    t = AddDate(t, 0, 1);
    c = t.civil();
    // Where midnight does not exist the day starts at another hour: back to the day's start.
    if (c.hour != 0) {
      // If a change at midnight skips to 01:00, Date may give 23:00 of the day before; adding one
      // hour reaches 01:00 of the new day. The next day's step then arrives at 01:00, and
      // subtracting one hour restores midnight.
      t.unix += c.hour > 12 ? (24 - c.hour) * 3600 : -c.hour * 3600;
      c = t.civil();
    }
    if (c.day == 1) goto wrap;
  }
  while (!Has(s.hour, c.hour)) {
    if (!added) {
      added = true;
      t = Date(c.year, c.month, c.day, c.hour, 0, 0, loc);
    }
    // Adds real time, not a wall-clock hour. An hour skipped by a zone change is never seen, so a
    // schedule for it waits for another day, and a repeated hour is visited twice.
    t.unix += 3600;
    c = t.civil();
    if (c.hour == 0) goto wrap;
  }
  while (!Has(s.minute, c.minute)) {
    if (!added) {
      added = true;
      // Rounds the instant itself, not the local reading, so in a repeated hour the search stays
      // in the pass it has reached.
      t.unix = FloorDiv(t.unix, 60) * 60;
    }
    t.unix += 60;
    c = t.civil();
    if (c.minute == 0) goto wrap;
  }
  while (!Has(s.second, c.second)) {
    added = true;
    t.unix += 1;
    c = t.civil();
    if (c.second == 0) goto wrap;
  }
  return base::Time::FromUnix(t.unix);
}
}

std::string FormatInZone(base::Time t, Zone zone) {
  if (zone == nullptr || t.IsZero()) return t.Format();
  int64_t offset = Lookup(zone, t.Unix()).offset;
  // An offset of 0 keeps the "Z" form instead of "+00:00".
  if (offset == 0) return t.Format();
  // The UTC text of the shifted instant, its "Z" replaced by the offset.
  std::string text = t.Add(std::chrono::seconds(offset)).Format();
  text.pop_back();
  // The sign is removed before dividing: -12600 s gives 210 minutes and "-03:30". For +19800 s,
  // 09:00 UTC is shifted to 14:30 and gets "+05:30".
  int64_t mins = (offset < 0 ? -offset : offset) / 60;
  std::string sign = offset < 0 ? "-" : "+";
  return text + base::Sprintf("%s%02d:%02d", sign, mins / 60, mins % 60);
}

}  // namespace velnor::scheduled::cron

namespace velnor::scheduled {

// Calling this early makes the reading of TZ and the zone lookup happen here and not inside the
// first Parse or Next that needs the local zone.
void LoadLocalZone() { (void)cron::LocalZone(); }

}  // namespace velnor::scheduled
