// The reply of a text file read: the record's other keys as the mapping writes them, with the
// content quoted in its place. A content read as UTF-8 was checked once by the read, so its
// quoting only looks for the bytes to escape.
#include <boost/json.hpp>

#include <string>
#include <string_view>

#include "lib/base/buffer_pool.h"
#include "lib/base/json.h"
#include "lib/base/json_quote.h"
#include "server/internal/api/files/internal/file_response.h"
#include "server/internal/api/http/reply.h"

namespace velnor::api {

void RespondFileRead(net::Response& resp, fs::ReadResult file) {
  if (file.encoding != "utf-8") {
    return RespondJSON(resp, 200, boost::json::object{{"file", fs::ToJson(file)}});
  }
  std::string content = std::move(file.content);
  file.content.clear();
  const std::string frame =
      base::json::Write(boost::json::object{{"file", fs::ToJson(file)}}, {.escape_html = true});
  // The empty content's key: no string value can hold it (a quote inside one is escaped), and
  // it comes before the only other records (file_meta), which have no such key.
  constexpr std::string_view kSlot = R"(,"content":"")";
  size_t at = frame.find(kSlot);
  if (at == std::string::npos) {
    file.content = std::move(content);
    return RespondJSON(resp, 200, boost::json::object{{"file", fs::ToJson(file)}});
  }
  at += kSlot.size() - 2;  // the empty string's opening quote
  // Room for what the quoting asks for (the content with an escape in every eight bytes, and a
  // little over), so that the megabyte is written once and never moved.
  // Both megabytes are kept buffers: the content's goes back now, the body's once the server
  // has written it.
  std::string body = base::TakeBuffer(frame.size() + content.size() + content.size() / 8 + 256);
  body.append(frame, 0, at);
  base::json::AppendQuotedValidUTF8(body, content, /*escape_html=*/true);
  body.append(frame, at + 2);
  base::GiveBackBuffer(std::move(content));
  RespondJSONText(resp, 200, std::move(body));
}

}  // namespace velnor::api
