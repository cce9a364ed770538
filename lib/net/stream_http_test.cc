// One HTTP/1.1 request read from a byte stream and its answer written back.
#include "lib/net/stream_http.h"

#include <gtest/gtest.h>

#include "lib/net/testing/testing.h"

namespace velnor::net {
namespace {

using testing::ConnPipe;

// Joins the recorded writes, so that the expectations hold however many writes an answer is split
// into.
std::string Joined(const std::vector<std::string>& writes) {
  std::string s;
  for (const auto& w : writes) s += w;
  return s;
}

// Each case gives the pieces written to the stream and what must come out. The case in pieces
// breaks inside a header name and inside the body, so the reader has to carry partial input from
// one read to the next.
TEST(StreamRequest, RequestsAreReadWholeAndWhatFollowsIsKept) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // as the stream delivers them
    std::string method, target, header, body, rest;
  } cases[] = {
      {"get",
       {"GET /api/x%20y?a=1 HTTP/1.1\r\nHost: n.relay\r\nX-Velnor-Relayed: 1\r\n\r\n"},
       "GET",
       "/api/x%20y?a=1",
       "1",
       "",
       ""},
      {"body by length, in pieces",
       {"POST /p HTTP/1.1\r\nHo", "st: h\r\nContent-Length: 5\r\nX-Velnor-Relayed: 1\r\n\r\nhel",
        "lo"},
       "POST",
       "/p",
       "1",
       "hello",
       ""},
      {"chunked body",
       {"PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0"
        "\r\n\r\n"},
       "PUT",
       "/c",
       "",
       "abcde",
       ""},
      {"upgrade with frames behind it",
       {"GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "X-Velnor-Relayed: 1\r\n\r\n\x01\x01"},
       "GET",
       "/ws",
       "1",
       "",
       "\x01\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [in, out] = ConnPipe();
    // The writing end stays open, so the reader must find the request's end from its framing;
    // waiting for EOF would never finish.
    for (const auto& p : c.pieces) ASSERT_TRUE(out->Write(p));
    auto r = ReadStreamRequest(*in);
    ASSERT_TRUE(r) << r.error().Message();
    Request& req = r->request;
    EXPECT_EQ(req.method(), c.method);
    EXPECT_EQ(req.target(), c.target);
    EXPECT_EQ(req.Header("X-Velnor-Relayed"), c.header);
    // Comparing as std::string compares the text, not the pointers. Only the first case names a
    // different host.
    EXPECT_EQ(req.host(), c.name == std::string("get") ? "n.relay" : "h");
    auto body = req.ReadAll();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body);
    // Bytes behind the upgrade request must come back untouched, as they are no part of its body.
    EXPECT_EQ(r->rest, c.rest);
  }
}

// Each input is written whole and the stream then closed, so a reader that wants more sees EOF.
// For the input that is not HTTP only the prefix is checked, since the rest of the text comes from
// the parser.
TEST(StreamRequest, BadOrCutRequestsFail) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;  // in the error text; "EOF" alone for an empty stream
  } cases[] = {
      {"empty stream", "", "EOF"},
      {"cut head", "GET / HTTP/1.1\r\nHost:", "unexpected EOF"},
      {"cut body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", "unexpected EOF"},
      {"not http", "hello there\r\n\r\n", "read request: "},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n\r\n",
       "read request: body limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [in, out] = ConnPipe();
    ASSERT_TRUE(out->Write(c.bytes));
    out->Close();
    // The declared 2000 bytes exceed this limit and none of them are sent. The limit error
    // therefore shows that the length is refused from the head, as reading on would give
    // "unexpected EOF".
    auto r = ReadStreamRequest(*in, {.max_body_bytes = 1000});
    ASSERT_FALSE(r);
    // The error itself is compared here, because a text search for "EOF" would also match
    // "unexpected EOF".
    if (std::string(c.want) == "EOF") {
      EXPECT_TRUE(base::Is(r.error(), kErrEOF)) << r.error().Message();
    } else {
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    }
  }
}

TEST(StreamResponse, AnswersAreFramedByLengthOrChunks) {
  auto [a, b] = ConnPipe();
  // The wrong length must be replaced by the real one, 2.
  Headers h{{"Content-Type", "text/plain"}, {"Content-Length", "99"}};
  ASSERT_TRUE(WriteStreamResponse(*a, 404, h, "no"));
  EXPECT_EQ(Joined(a->writes()),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nno");
  auto [c, d] = ConnPipe();
  // A 101 answer has no body, so the text passed in must not appear, nor any length.
  ASSERT_TRUE(WriteStreamResponse(*c, 101, {{"Upgrade", "websocket"}}, "ignored"));
  EXPECT_EQ(Joined(c->writes()), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
  auto [e, f] = ConnPipe();
  ASSERT_TRUE(WriteStreamResponseHead(*e, 200, {{"Content-Type", "text/event-stream"}}));
  ASSERT_TRUE(WriteChunk(*e, "data: 1\n\n"));
  // The empty piece must write nothing; sent as a chunk, it would end the body before FinishChunks
  // does.
  ASSERT_TRUE(WriteChunk(*e, ""));
  ASSERT_TRUE(FinishChunks(*e));
  EXPECT_EQ(Joined(e->writes()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
            "\r\n9\r\ndata: 1\n\n\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace velnor::net
