// The library's diagnostics: structured records "LEVEL message key=value ..." written through
// the service's logger. Debug records are not written.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velnor::acp::internal {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v), quote(true) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v), quote(true) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v), quote(true) {}
  LogAttr(std::string_view k, int64_t v) : key(k), value(std::to_string(v)), quote(false) {}
  LogAttr(std::string_view k, int v) : key(k), value(std::to_string(v)), quote(false) {}
  LogAttr(std::string_view k, size_t v) : key(k), value(std::to_string(v)), quote(false) {}
  std::string key;
  std::string value;
  bool quote;  // a text value, quoted when it needs to be
};

// The record's text without the logger's date prefix, e.g.
// `ERROR failed to parse incoming message err="unexpected end of JSON input" raw={`.
std::string FormatLogRecord(LogLevel level, std::string_view message,
                            std::initializer_list<LogAttr> attrs);
void Log(LogLevel level, std::string_view message, std::initializer_list<LogAttr> attrs = {});

}  // namespace velnor::acp::internal
