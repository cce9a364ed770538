/*
 * Runs file serving through a real server on a loopback port and compares the raw responses, so
 * status, headers and body are seen as a client gets them. Files are written with a fixed
 * modification time, which lets the conditional and range cases use constant dates. The helper
 * functions are also called directly for edge cases that are awkward to reach over HTTP. Further
 * tests cover body replacement, route time and size limits, and pattern matching in ServeMux, the
 * latter in memory.
 */
#include "lib/net/serve_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "lib/net/http_client.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"

namespace velnor::net {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

std::string WriteFile(const testing::TempDir& dir, const std::string& name,
                      const std::string& content) {
  std::string path = dir.Join(name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A later
  // flush would overwrite the modification time set below.
  std::ofstream(path, std::ios::binary) << content;
  // The first entry is the access time and the second the modification time, both with zero
  // microseconds.
  struct timeval tv[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimes(path.c_str(), tv);
  return path;
}

// The handlers hold the directory by reference, so the TempDir must outlive the returned server.
// The test gets this by declaring the directory first, as locals are destroyed in reverse order.
std::unique_ptr<HttpServer> ServeDir(const testing::TempDir& dir) {
  Router r;
  r.Get("/{name}", [&dir](Request& req, Response& resp) {
    ServeFileOptions opts;
    // Gives .js files a fixed type, so the test can tell a type passed in the options from one
    // found by looking at the content.
    if (req.PathParam("name").ends_with(".js")) opts.content_type = "text/javascript";
    ServeFile(req, resp, dir.Join(req.PathParam("name")), opts);
  });
  // A path that climbs is refused even when the file it names would exist.
  r.Get("/a/{x}/{y}",
        [&dir](Request& req, Response& resp) { ServeFile(req, resp, dir.Join("hello.txt")); });
  // Port 0 lets the system pick a free port; the tests ask the server for it afterwards.
  auto s = HttpServer::Listen("127.0.0.1:0");
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->Start(r.AsHandler()).has_value());
  return std::move(*s);
}

// extra must hold complete header lines, each with its own "\r\n", because the blank line that
// ends the headers is appended right after it.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

TEST(ServeFile, TypesDatesConditionalsAndRanges) {
  testing::TempDir dir;
  WriteFile(dir, "hello.txt", "hello, world");
  WriteFile(dir, "app.js", "console.log(1)");
  WriteFile(dir, "page", "<!doctype html><html></html>");
  // Control bytes are what make the content count as binary; there is no file extension to go by.
  WriteFile(dir, "blob", std::string("\x01\x02\x03", 3));
  WriteFile(dir, "empty.txt", "");
  auto server = ServeDir(dir);
  // The same instant as kMtime. The cases set it against a date one second earlier to check both
  // sides of the comparison.
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";

  // The ranges refer to the 12 bytes of "hello, world", so an open range from 7 ends at 11. In the
  // dot-dot cases the route itself matches with x as "..", and its handler names a file that
  // exists; the 400 can thus come from the path check and not from a missing file. An empty
  // content_type or content_range means that the header must be absent.
  struct Case {
    std::string name, request;
    int status;
    std::string body, content_type, content_range;
  } cases[] = {
      {"whole", Get("/hello.txt"), 200, "hello, world", "text/plain; charset=utf-8", ""},
      {"given type", Get("/app.js"), 200, "console.log(1)", "text/javascript", ""},
      {"sniffed html", Get("/page"), 200, "<!doctype html><html></html>",
       "text/html; charset=utf-8", ""},
      {"sniffed binary", Get("/blob"), 200, std::string("\x01\x02\x03", 3),
       "application/octet-stream", ""},
      {"not modified", Get("/hello.txt", "If-Modified-Since: " + date + "\r\n"), 304, "", "", ""},
      {"modified since", Get("/hello.txt", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n"),
       200, "hello, world", "text/plain; charset=utf-8", ""},
      {"unmodified since failed",
       Get("/hello.txt", "If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n"), 412, "", "",
       ""},
      {"range", Get("/hello.txt", "Range: bytes=0-4\r\n"), 206, "hello",
       "text/plain; charset=utf-8", "bytes 0-4/12"},
      {"open range", Get("/hello.txt", "Range: bytes=7-\r\n"), 206, "world",
       "text/plain; charset=utf-8", "bytes 7-11/12"},
      {"suffix range", Get("/hello.txt", "Range: bytes=-5\r\n"), 206, "world",
       "text/plain; charset=utf-8", "bytes 7-11/12"},
      {"range past the end", Get("/hello.txt", "Range: bytes=5-100\r\n"), 206, ", world",
       "text/plain; charset=utf-8", "bytes 5-11/12"},
      {"unsatisfiable", Get("/hello.txt", "Range: bytes=50-60\r\n"), 416,
       "invalid range: failed to overlap\n", "text/plain; charset=utf-8", "bytes */12"},
      {"suffix range of an empty file", Get("/empty.txt", "Range: bytes=-5\r\n"), 416,
       "invalid range: failed to overlap\n", "text/plain; charset=utf-8", "bytes */0"},
      {"several ranges", Get("/hello.txt", "Range: bytes=0-1,3-4\r\n"), 200, "hello, world",
       "text/plain; charset=utf-8", ""},
      {"if-range matches", Get("/hello.txt", "Range: bytes=0-4\r\nIf-Range: " + date + "\r\n"), 206,
       "hello", "text/plain; charset=utf-8", "bytes 0-4/12"},
      {"if-range stale",
       Get("/hello.txt", "Range: bytes=0-4\r\nIf-Range: Mon, 13 Nov 2023 00:00:00 GMT\r\n"), 200,
       "hello, world", "text/plain; charset=utf-8", ""},
      {"missing", Get("/nope.txt"), 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"dot-dot", Get("/a/../hello.txt"), 400, "invalid URL path\n", "text/plain; charset=utf-8",
       ""},
      {"escaped dot-dot", Get("/a/%2e%2e/x"), 400, "invalid URL path\n",
       "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    // A new connection per case keeps one response from running into the next.
    RawConn conn(server->Port());
    conn.Send(c.request);
    std::string resp = conn.ReadResponse();
    EXPECT_EQ(testing::StatusOf(resp), c.status) << c.name << ": " << resp;
    EXPECT_EQ(testing::BodyOf(resp), c.body) << c.name;
    auto type = testing::HeaderValues(resp, "Content-Type");
    // An absent header compares as an empty string, which is how the table writes it.
    EXPECT_EQ(type.empty() ? "" : type[0], c.content_type) << c.name;
    auto range = testing::HeaderValues(resp, "Content-Range");
    EXPECT_EQ(range.empty() ? "" : range[0], c.content_range) << c.name;
    if (c.status == 200 || c.status == 206 || c.status == 304) {
      EXPECT_EQ(testing::HeaderValues(resp, "Last-Modified"), std::vector<std::string>{date})
          << c.name;
    }
    // The 412 answer is a bare status without an error text, so it is left out of the check for
    // the header that goes with such texts.
    if (c.status >= 400 && c.status != 412) {
      EXPECT_EQ(testing::HeaderValues(resp, "X-Content-Type-Options"),
                std::vector<std::string>{"nosniff"})
          << c.name;
    }
  }
}

TEST(ServeFile, Helpers) {
  EXPECT_TRUE(ContainsDotDot("/a/../b"));
  EXPECT_TRUE(ContainsDotDot("..\\x"));
  EXPECT_TRUE(ContainsDotDot("/x/.."));
  // This path and the next contain two dots in a row but no segment that is exactly "..", so a
  // plain substring search would refuse them wrongly.
  EXPECT_FALSE(ContainsDotDot("/a..b/c"));
  EXPECT_FALSE(ContainsDotDot("/.../x"));
  // The same instant in the three accepted forms; the two-digit year 23 must come out as 2023.
  EXPECT_EQ(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT"), kMtime);
  EXPECT_EQ(ParseHTTPDate("Tuesday, 14-Nov-23 22:13:20 GMT"), kMtime);
  EXPECT_EQ(ParseHTTPDate("Tue Nov 14 22:13:20 2023"), kMtime);
  // Well-formed in another notation, but none of the three forms, so no value is returned.
  EXPECT_EQ(ParseHTTPDate("2023-11-14"), std::nullopt);
  EXPECT_EQ(FormatHTTPDate(kMtime), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(DetectContentType("  <HTML><body>"), "text/html; charset=utf-8");
  // The text starts with "<B" when case is ignored, but the next character is "o" and not a blank
  // or ">", so it stays plain text.
  EXPECT_EQ(DetectContentType("<Bold>"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(DetectContentType("ok"), "text/plain; charset=utf-8");
}

// A layer may swap the body a handler reads (a decrypted body); a route's time for its whole
// body ends a stalled body with an error that the handler answers itself.
TEST(Request, ReplacedBodyAndHandlerDeadline) {
  Router r;
  r.Post("/swap", [](Request& req, Response& resp) {
    // Reads the client's body to its end first; the second read below can then get data only from
    // the replacement.
    auto first = req.ReadAll();
    if (!first) return resp.Text(500, first.error().Message());
    req.ReplaceBody("plain:" + *first);
    auto second = req.ReadAll();
    // The length must follow the new body: "plain:" has 6 bytes and "abc" 3, so 9 is expected
    // instead of the 3 sent in the request.
    resp.Text(200, *second + " " + std::to_string(*req.content_length()));
  });
  r.Post(
      "/deadline",
      [](Request& req, Response& resp) {
        auto body = req.ReadAll();
        // The timeout arrives as a read error, which leaves the handler free to send its own
        // answer.
        if (!body) return resp.Text(400, "bad body: " + body.error().Message());
        resp.Text(200, *body);
      },
      RouteOptions{.body_timeout = 200ms});
  r.Post(
      "/big",
      [](Request& req, Response& resp) {
        auto body = req.ReadAll();
        resp.Text(body ? 200 : 413, body ? std::to_string(body->size()) : body.error().Message());
      },
      RouteOptions{.max_body_bytes = 64 << 20});
  // The idle limit is far above the 200 ms of the deadline route, so the stalled request is ended
  // by the route's limit and not by this one.
  auto s = HttpServer::Listen("127.0.0.1:0", ServerOptions{.body_idle_timeout = 30s});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Start(r.AsHandler(), nullptr, r.RouteAdmissionTest()).has_value());

  RawConn c((*s)->Port());
  c.Send("POST /swap HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "plain:abc 9");

  RawConn slow((*s)->Port());
  // Announces 10 bytes but sends 3, so the read waits for 7 that never come.
  slow.Send("POST /deadline HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  std::string resp = slow.ReadResponse();
  EXPECT_EQ(testing::StatusOf(resp), 400) << resp;
  EXPECT_EQ(testing::BodyOf(resp), "bad body: read body: i/o timeout");
  // The announced body was never completed, so the connection is expected to close after the
  // answer and not wait for another request.
  EXPECT_TRUE(slow.PeerClosed());

  // The same route answers normally when the body arrives in time, so the limit alone does not
  // cause the error.
  RawConn quick((*s)->Port());
  quick.Send("POST /deadline HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(testing::BodyOf(quick.ReadResponse()), "ok");

  // A route may allow more than the 32 MiB default: a 40 MiB body passes.
  HttpClient client;
  // 40 << 20 is 41943040 bytes, under the route's own limit of 64 << 20, which is 67108864.
  auto big = client.Do(base::Background(), {.method = "POST",
                                            .url = "http://" + (*s)->Addr() + "/big",
                                            .body = std::string(40 << 20, 'x')});
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  EXPECT_EQ(big->body, std::to_string(40 << 20));
}

TEST(ServeMux, ExactAndSubtreePatterns) {
  ServeMux mux;
  auto named = [](std::string name) {
    return [name](Request& req, Response& resp) { resp.Text(200, name + " " + req.path()); };
  };
  mux.Handle("/", named("root"));
  // The third argument is a test on the request that NeverBlocksTest reports for this pattern. The
  // other two patterns are registered without one and are expected to give false.
  mux.Handle("/ws", named("ws"), [](const Request&) { return true; });
  // The closing slash makes this a subtree pattern: "/static/a.js" belongs to it, while "/static"
  // without the slash falls to "/". The pattern "/ws" is exact, so "/ws/x" also goes to "/".
  mux.Handle("/static/", named("static"));
  struct Case {
    std::string path, body;
    bool never_blocks;
  } cases[] = {
      {"/", "root /", false},
      {"/ws", "ws /ws", true},
      {"/ws/x", "root /ws/x", false},
      {"/static/a.js", "static /static/a.js", false},
      {"/static", "root /static", false},
  };
  for (const Case& c : cases) {
    auto req = Request::Make("GET", c.path);
    ASSERT_TRUE(req.has_value());
    Response resp;
    mux.Serve(*req, resp);
    EXPECT_EQ(resp.body(), c.body);
    // The returned test is called on the same request, so its answer has to follow the same
    // pattern choice as Serve.
    EXPECT_EQ(mux.NeverBlocksTest()(*req), c.never_blocks) << c.path;
  }
  // Without a "/" pattern nothing catches the rest, so the built-in 404 answer shows.
  ServeMux empty;
  auto req = Request::Make("GET", "/x");
  Response resp;
  empty.Serve(*req, resp);
  EXPECT_EQ(resp.status(), 404);
  EXPECT_EQ(resp.body(), "404 page not found\n");
  EXPECT_EQ(resp.headers().Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace velnor::net
