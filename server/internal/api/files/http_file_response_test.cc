/*
 * Answers each case's record twice, once through RespondJSON from the mapped record and once
 * through RespondFileRead, and compares status, Content-Type and body. No expected text is stored,
 * so a change to the mapping moves both sides together. A case is a change applied to a copy of
 * one UTF-8 base record.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "server/internal/api/files/internal/file_response.h"
#include "server/internal/api/http/reply.h"

namespace velnor::api {
namespace {

// The reply written straight out is the mapping's reply byte for byte, whatever the names and
// the text hold: the content's key spelled inside a name, escapes at the content's edges,
// invalid bytes in the names, file metadata after the content, and reads that are not UTF-8.
TEST(RespondFileRead, SameBodyAsTheMappedRecord) {
  fs::ReadResult base;
  base.path = "src/a.txt";
  base.name = "a.txt";
  base.encoding = "utf-8";
  base.next_cursor = 12;
  base.size = 40;
  base.ext = ".txt";
  base.mime = "text/plain; charset=utf-8";
  base.mtime = base::Time::FromUnix(1'700'000'000);
  struct Case {
    std::string name;
    std::function<void(fs::ReadResult&)> change;
  };
  // Each line is at most 32 bytes and holds five characters whose escapes add at least a byte (two
  // quotes, a backslash, a tab, a newline). That is about 10000 extra bytes, more than the eighth
  // plus 256 that RespondFileRead asks room for, so the body has to grow.
  const std::string long_text = [] {
    std::string t;
    for (int i = 0; i < 2000; ++i) t += "line " + std::to_string(i) + " <é> \"中\" \\ \u2028😀\t\n";
    return t;
  }();
  std::vector<Case> cases = {
      {"plain", [](fs::ReadResult&) {}},
      {"empty content", [](fs::ReadResult& r) { r.content = ""; }},
      {"escapes at the edges", [](fs::ReadResult& r) { r.content = "\"<a>\n&\\\u2029"; }},
      {"long text", [&](fs::ReadResult& r) { r.content = long_text; }},
      {"the content's key in the names",
       [](fs::ReadResult& r) {
         // Inside a JSON string these quotes are written as \", so the search for the content's
         // slot must pass over both names.
         r.name = R"(,"content":"")";
         r.path = R"(x/,"content":"")";
         r.content = "body";
       }},
      {"invalid bytes in the names",
       [](fs::ReadResult& r) {
         // The byte ff never occurs in UTF-8, and c3 needs a continuation byte that "/" is not.
         r.name = "bad\xff.txt";
         r.path = "d\xc3/bad\xff.txt";
         r.content = "ok";
       }},
      {"root and file metadata",
       [](fs::ReadResult& r) {
         r.content = "x";
         r.root = "proj";
         r.truncated = true;
         fs::FileMetaEntry m;
         m.source_session = "s1";
         m.created_by = "agent";
         m.created_at = base::Time::FromUnix(1'700'000'100);
         r.file_meta = {m, m};
       }},
      {"read as gb18030",
       [](fs::ReadResult& r) {
         // Any encoding but "utf-8" takes the early return through RespondJSON.
         r.encoding = "gb18030";
         r.content = "中文";
       }},
      {"binary",
       [](fs::ReadResult& r) {
         r.encoding = "binary";
         r.content = "";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that no change reaches the next one.
    fs::ReadResult r = base;
    r.content = "hello world";
    c.change(r);
    net::Response want;
    RespondJSON(want, 200, boost::json::object{{"file", fs::ToJson(r)}});
    net::Response got;
    RespondFileRead(got, r);
    EXPECT_EQ(got.status(), 200);
    EXPECT_EQ(got.headers().Get("Content-Type"), want.headers().Get("Content-Type"));
    EXPECT_EQ(got.body(), want.body());
  }
}

}  // namespace
}  // namespace velnor::api
