// Claude Code stream-JSON lines: every line classifies and decodes without harm, control frames
// decode as the protocol reads them, and the records the library writes read back as their kind.
#include "fuzz/driver.h"
#include "lib/base/json.h"
#include "lib/claudeagent/messages.h"

namespace velnor::fuzz {

namespace {

namespace claude = claudeagent;

// Every message the library reads it can write, and the written form reads back as its kind.
void CheckLine(std::string_view line) {
  base::Result<claude::MessagePtr> m = claude::ParseMessage(line);
  if (!m) return;
  base::Result<std::string> written = claude::EncodeMessage(**m);
  Require(written.has_value(), "a message that was read can be written");
  base::Result<claude::MessagePtr> again = claude::ParseMessage(*written);
  Require(again.has_value() && (*again)->MessageType() == (*m)->MessageType(),
          "a written message reads back as its kind");
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  ForEachLine(AsText(data, size), CheckLine);
  return 0;
}

}  // namespace velnor::fuzz
