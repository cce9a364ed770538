// The pieces of a script run that tests reach directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velnor::notifyscript {

// The program and arguments that start a script on the named operating system ("windows" runs
// .bat/.cmd through cmd.exe and .ps1 through powershell.exe; everything else runs the path).
struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const CommandSpec&, const CommandSpec&) = default;
};
CommandSpec CommandSpecForScript(std::string_view goos, std::string_view script);

// Keeps the first 4096 bytes written to it and accepts (drops) the rest, so a chatty script
// never blocks on a full pipe.
class LimitedBuffer {
 public:
  static constexpr size_t kLimit = 4096;
  // Always reports the whole input as written.
  size_t Write(std::string_view data);
  const std::string& String() const { return buf_; }

 private:
  std::string buf_;
};

}  // namespace velnor::notifyscript
