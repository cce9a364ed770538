#include "lib/acp/structured_log.h"

#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace velnor::acp::internal {
namespace {

// A value is quoted when it would not read back as one token: empty, holding white space,
// quotes, '=', control characters or invalid UTF-8.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  if (!base::ValidUTF8(s)) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  // Non-ASCII white space.
  return base::TrimSpace(s).size() != s.size() || base::Fields(s).size() != 1;
}

const char* LevelText(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string FormatLogRecord(LogLevel level, std::string_view message,
                            std::initializer_list<LogAttr> attrs) {
  std::string out = LevelText(level);
  out += ' ';
  out += message;
  for (const LogAttr& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    out += a.quote && NeedsQuoting(a.value) ? base::Quote(a.value) : a.value;
  }
  return out;
}

void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs) {
  if (level == LogLevel::kDebug) return;
  base::LogLine(FormatLogRecord(level, message, attrs));
}

}  // namespace velnor::acp::internal
