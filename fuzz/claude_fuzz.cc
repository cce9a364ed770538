// Claude Code stream-JSON lines: every line classifies and decodes without harm, control frames
// decode as the protocol reads them, and the records the library writes read back as their kind.
#include <boost/json.hpp>

#include "fuzz/driver.h"
#include "lib/base/json.h"
#include "lib/claudeagent/messages.h"

namespace velnor::fuzz {

namespace {

namespace claude = claudeagent;

// The written form of a record reads back as a record of the same kind.
template <class T>
void CheckWriteBack(const claude::MessagePtr& m) {
  const T* record = claude::MessageAs<T>(m);
  if (record == nullptr) return;
  const std::string line = base::json::Write(ToJson(*record));
  base::Result<claude::MessagePtr> again = claude::ParseMessage(line);
  Require(again.has_value() && (*again)->MessageType() == m->MessageType(),
          "a written record reads back as its kind");
}

void CheckLine(std::string_view line) {
  if (base::Result<claude::MessagePtr> m = claude::ParseMessage(line)) {
    CheckWriteBack<claude::UserMessage>(*m);
    CheckWriteBack<claude::SDKControlRequest>(*m);
    CheckWriteBack<claude::SDKControlResponse>(*m);
    CheckWriteBack<claude::ControlResponse>(*m);
  }
  base::Result<boost::json::object> o = base::json::ParseObject(line, {.allow_invalid_utf8 = true});
  if (!o) return;
  claude::SDKControlRequest request;
  if (FromJson(*o, &request)) (void)base::json::Write(ToJson(request));
  claude::SDKControlResponse response;
  if (FromJson(*o, &response)) (void)base::json::Write(ToJson(response));
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  ForEachLine(AsText(data, size), CheckLine);
  return 0;
}

}  // namespace velnor::fuzz
