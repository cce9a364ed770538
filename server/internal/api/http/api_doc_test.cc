// docs/api.md against the code: every route of the route table and every message type the
// WebSocket handler dispatches is described there, nothing it describes is missing from the
// code, every route's curl example calls that route, and the worked WebSocket examples send
// only messages the handler knows and show only frames the document lists.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/stream/ws.h"
#include "testing/testutil/curl_example.h"
#include "testing/testutil/source_dir.h"

namespace velnor::api {
namespace {

std::string ReadAPIDocument() {
  const std::string path = testutil::SourceDir() + "/docs/api.md";
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text) << path << ": " << text.error().Message();
  return text.value_or("");
}

// Every route of the route table (their handlers unused here).
std::vector<Route> RouteTable() {
  static APIRoutes routes({});
  return routes.Entries();
}

std::vector<std::string> Lines(std::string_view text) { return base::Split(text, "\n"); }

// How well a route pattern ("/api/tasks/{id}/next") matches a path: the number of literal
// segments that match, or -1 when it does not match ({name} takes one non-empty segment).
int MatchScore(std::string_view pattern, std::string_view path) {
  const auto want = base::Split(pattern, "/"), got = base::Split(path, "/");
  if (want.size() != got.size()) return -1;
  int literal = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with('{') && want[i].ends_with('}')) {
      if (got[i].empty()) return -1;
    } else if (want[i] == got[i]) {
      ++literal;
    } else {
      return -1;
    }
  }
  return literal;
}

struct Document {
  // "METHOD path" of each route heading, with the text of its section.
  std::map<std::string, std::string> routes;
  std::vector<std::string> repeated;
  // The message types a client sends, and the frame types the service sends.
  std::set<std::string> client_messages, frames;
  // The frames of the worked examples: what a client sends (">") and receives ("<").
  std::vector<std::string> sent, received;
};

Document ParseDocument(const std::string& text) {
  static const std::set<std::string_view> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  Document doc;
  std::string* section = nullptr;
  std::string part;  // the "###" part the line lies in
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("## ") || line.starts_with("### ")) section = nullptr;
    if (line.starts_with("### ")) {
      part = line.substr(4);
      const auto words = base::Split(part, " ");
      if (words.size() == 2 && kMethods.contains(words[0]) && words[1].starts_with("/")) {
        if (doc.routes.contains(part)) doc.repeated.push_back(part);
        section = &doc.routes[part];
        continue;
      }
    }
    if (line.starts_with("## ")) part.clear();
    if (part == "Messages a client sends" && line.starts_with("#### ")) {
      doc.client_messages.insert(line.substr(5));
    }
    // The table of frames: "| `type` |" or "| `a`, `b` |" in its first column.
    if (part == "Frames the service sends" && line.starts_with("| `")) {
      std::string_view first = line;
      first = first.substr(1, first.find('|', 1) - 1);
      for (const std::string& field : base::Split(first, ",")) {
        std::string_view name = base::TrimSpace(field);
        if (name.size() > 2) doc.frames.insert(std::string(name.substr(1, name.size() - 2)));
      }
    }
    if (line.starts_with("> {")) doc.sent.push_back(line.substr(2));
    if (line.starts_with("< {")) doc.received.push_back(line.substr(2));
    if (section != nullptr) *section += line + "\n";
  }
  return doc;
}

std::string TypeOf(const std::string& frame) {
  auto v = base::json::ParseObject(frame);
  EXPECT_TRUE(v) << frame;
  if (!v) return "";
  std::string type;
  EXPECT_TRUE(base::json::Get(*v, "type", &type)) << frame;
  return type;
}

TEST(APIDocument, DescribesEveryRouteOfTheTableAndNoOther) {
  const Document doc = ParseDocument(ReadAPIDocument());
  EXPECT_TRUE(doc.repeated.empty()) << "described twice: " << base::JoinStrings(doc.repeated, ", ");
  std::set<std::string> table, open;
  for (const Route& e : RouteTable()) {
    const std::string key = std::string(e.method) + " " + std::string(e.path);
    table.insert(key);
    if (e.open) open.insert(key);
    EXPECT_TRUE(doc.routes.contains(key)) << "docs/api.md does not describe " << key;
  }
  for (const auto& [key, text] : doc.routes) {
    EXPECT_TRUE(table.contains(key)) << "docs/api.md describes " << key << ", which is no route";
    // The document says of each open route that it is one, and of no other.
    EXPECT_EQ(text.find("Open route") != std::string::npos, open.contains(key)) << key;
  }
}

TEST(APIDocument, EveryRouteHasACurlExampleThatCallsIt) {
  const Document doc = ParseDocument(ReadAPIDocument());
  const auto table = RouteTable();
  for (const auto& [key, text] : doc.routes) {
    SCOPED_TRACE(key);
    int examples = 0;
    for (const std::string& line : Lines(text)) {
      if (!line.starts_with("curl ")) continue;
      ++examples;
      auto call = testutil::ParseCurlExample(line);
      ASSERT_TRUE(call) << line;
      // The route the call reaches: the one of its method that matches with the most literal
      // segments.
      std::string reached;
      int best = -1;
      for (const Route& e : table) {
        if (e.method != call->method) continue;
        if (int score = MatchScore(e.path, call->path); score > best) {
          best = score;
          reached = std::string(e.method) + " " + std::string(e.path);
        }
      }
      EXPECT_EQ(reached, key) << line;
    }
    EXPECT_GE(examples, 1) << "no curl example";
  }
}

TEST(APIDocument, DescribesEveryWebSocketMessageTheHandlerDispatches) {
  const Document doc = ParseDocument(ReadAPIDocument());
  std::set<std::string> dispatched;
  for (std::string_view type : WSHandler::RequestTypes()) dispatched.emplace(type);
  EXPECT_EQ(doc.client_messages, dispatched);
  // The worked examples send only those messages and show only frames the document lists.
  ASSERT_GE(doc.sent.size(), 2u);
  for (const std::string& frame : doc.sent) {
    EXPECT_TRUE(dispatched.contains(TypeOf(frame))) << frame;
  }
  ASSERT_GE(doc.received.size(), 2u);
  for (const std::string& frame : doc.received) {
    EXPECT_TRUE(doc.frames.contains(TypeOf(frame))) << frame;
  }
}

}  // namespace
}  // namespace velnor::api
