// A request read from a byte stream, served through a handler and an admission test, its answer
// written back as the server writes one.
#include "lib/net/stream_serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/net/testing/testing.h"

namespace velnor::net {
namespace {

using testing::ConnPipe;

// What one call of Serve left behind. handled is set by the wrapper around the handler, so it
// tells a refusal from an answer that the handler made.
struct Served {
  base::Status status;
  std::string answer;  // everything written onto the stream
  bool handled = false;
};

// Serves the request text through handler, behind an admission that refuses "/refused" and
// limits "/small" to 4 bytes.
Served Serve(const std::string& request, const Handler& handler) {
  // near is the serving side and far the peer. The pipe holds the whole request in memory, so
  // writing it first and serving it afterwards works on a single thread.
  auto [near, far] = ConnPipe();
  EXPECT_TRUE(far->Write(request));
  auto head = ReadStreamRequestHead(base::Background(), *near);
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot stand in
  // a function that returns Served; the early return below does its work.
  EXPECT_TRUE(head.has_value()) << head.error().Message();
  Served out;
  if (!head) return out;
  head->request.set_ctx(base::Background());
  AdmissionTest admit = [](const Request& req) {
    Admission a;
    // Paths other than the two named ones leave the admission as it is, so the default limit of
    // StreamServeOptions holds for them.
    if (req.path() == "/small") a.max_body_bytes = 4;
    if (req.path() == "/refused") {
      a.refusal.emplace();
      a.refusal->Text(403, "refused");
    }
    return a;
  };
  out.status = ServeStreamRequest(
      head->request, *head->body, *near,
      [&](Request& req, Response& resp) {
        out.handled = true;
        handler(req, resp);
      },
      admit);
  // Joined into one text, because the number of writes depends on the kind of body: memory takes
  // one, the file several.
  for (const std::string& w : near->writes()) out.answer += w;
  return out;
}

TEST(StreamServe, AnswersGoOutAsTheServerWritesThem) {
  auto tmp = base::TempDir::Create("stream-serve-");
  ASSERT_TRUE(tmp.has_value());
  const std::string file = base::paths::Join({tmp->path(), "f.bin"});
  // 300 KiB is more than two pieces of 128 KiB, so the file case goes through the first write with
  // the head, a full later piece and a shorter last one.
  std::string data(300u << 10, '\0');
  // The pattern repeats every 19 bytes, which does not divide the piece size, so a piece sent
  // twice or out of order would not match the expected data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 19);
  ASSERT_TRUE(base::WriteFile(file, data));
  const Handler text = [](Request&, Response& resp) { resp.Text(200, "hello"); };
  struct Case {
    std::string name, request;
    Handler handler;
    std::vector<std::string> want, not_want;
    // Only the refusal case overrides this; everywhere else the handler must have run, even where
    // it throws.
    bool handled = true;
  } cases[] = {
      {"memory",
       "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       text,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Connection: close\r\n",
        "Date: ", "\r\n\r\nhello"},
       {}},
      {"head", "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", text, {"Content-Length: 5\r\n"}, {"hello"}},
      {"no content",
       "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       [](Request&, Response& resp) { resp.SetStatus(204); },
       {"HTTP/1.1 204 No Content\r\n"},
       {"Content-Length"}},
      {"file in pieces",
       "GET /f HTTP/1.1\r\nHost: h\r\n\r\n",
       [&](Request&, Response& resp) { ASSERT_TRUE(resp.SendFile(file)); },
       {"Content-Length: " + std::to_string(data.size()) + "\r\n", "\r\n\r\n" + data},
       {}},
      {"produced",
       "GET /p HTTP/1.1\r\nHost: h\r\n\r\n",
       [](Request&, Response& resp) {
         // Two pieces of 3 bytes make up the 6 declared, so the sum over the pieces is tested and
         // not just a single write.
         resp.StreamBody(6, [](const Response::BodySink& sink) -> base::Status {
           VELNOR_RETURN_IF_ERROR(sink("abc"));
           return sink("def");
         });
       },
       {"Content-Length: 6\r\n", "\r\n\r\nabcdef"},
       {}},
      {"handler throws",
       "GET /x HTTP/1.1\r\nHost: h\r\n\r\n",
       [](Request&, Response&) { throw std::runtime_error("boom"); },
       {"HTTP/1.1 500 Internal Server Error\r\n"},
       {}},
      {"refused from the head, its body unread",
       "POST /refused HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
       text,
       {"HTTP/1.1 403 Forbidden\r\n", "\r\n\r\nrefused"},
       {"hello"},
       false},
      {"body over the route's limit",
       "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde",
       [](Request& req, Response& resp) {
         // Five declared bytes against a limit of 4 make ReadAll fail. The 413 is this handler's
         // own choice, made from that error; the next case sends exactly 4 bytes and shows that
         // the limit itself is still allowed.
         auto body = req.ReadAll();
         resp.Text(body ? 200 : 413, body ? *body : body.error().Message());
       },
       {"HTTP/1.1 413 ", "http: request body too large"},
       {}},
      {"body within the route's limit",
       "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd",
       [](Request& req, Response& resp) { resp.Text(200, req.ReadAll().value_or("?")); },
       {"HTTP/1.1 200 OK\r\n", "\r\n\r\nabcd"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = Serve(c.request, c.handler);
    // Each case must end in success, the throwing handler and the refusal included: a 500 or 403
    // that was written out is a served request.
    EXPECT_TRUE(s.status.has_value()) << s.status.error().Message();
    EXPECT_EQ(s.handled, c.handled);
    for (const std::string& w : c.want) {
      // The texts are cut short in the failure message, since the file case would otherwise print
      // some 300 KiB.
      EXPECT_NE(s.answer.find(w), std::string::npos)
          << w.substr(0, 60) << " in " << s.answer.substr(0, 300);
    }
    for (const std::string& w : c.not_want) {
      EXPECT_EQ(s.answer.find(w), std::string::npos) << s.answer.substr(0, 300);
    }
  }
}

// A producer that gives fewer or more bytes than it declared cannot keep the head's length:
// the serving fails, so that the caller cuts the stream off.
TEST(StreamServe, AProducedBodyOfAnotherLengthFails) {
  // Against 6 declared bytes the first row stops at 3 and fails after the producer returns. The
  // second offers 3 + 4 = 7 and fails at its second piece, as only 3 bytes are left.
  for (const auto& [pieces, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"abc"}, "body shorter than its declared length"},
           {{"abc", "defg"}, "body longer than its declared length"}}) {
    Served s = Serve("GET /p HTTP/1.1\r\nHost: h\r\n\r\n", [&](Request&, Response& resp) {
      resp.StreamBody(6, [&](const Response::BodySink& sink) -> base::Status {
        // The macro passes a refusal by the sink on as the producer's result, which is how the
        // "longer" message reaches the status.
        for (const std::string& p : pieces) VELNOR_RETURN_IF_ERROR(sink(p));
        return {};
      });
    });
    // ASSERT, because the next line calls error(), which needs a failed status.
    ASSERT_FALSE(s.status.has_value()) << want;
    EXPECT_EQ(s.status.error().Message(), want);
  }
}

// A request with a gate waits for it on the stream's own thread: its handler runs once the gate
// is opened (from another thread), and not at all when the request's context ends first.
TEST(StreamServe, AGatedRequestWaitsForItsGate) {
  for (const bool cancelled : {false, true}) {
    auto [near, far] = ConnPipe();
    ASSERT_TRUE(far->Write("GET /g HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto head = ReadStreamRequestHead(base::Background(), *near);
    ASSERT_TRUE(head.has_value()) << head.error().Message();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    head->request.set_ctx(ctx);
    // Brings the opener from the serving thread to this one. A promise can be set only once, so
    // each round makes its own.
    std::promise<GateOpener> gate;
    std::atomic<bool> handled{false};
    AdmissionTest admit = [&](const Request&) {
      Admission a;
      // Keeps the opener instead of calling it, so the request stays held until the test decides.
      a.wait = [&](GateOpener open) { gate.set_value(std::move(open)); };
      return a;
    };
    // A thread of its own is needed, since the serving blocks at the gate. With a deferred launch
    // it would start only at served.get(), and the wait for the promise before that would never
    // end.
    auto served = std::async(std::launch::async, [&] {
      return ServeStreamRequest(
          head->request, *head->body, *near,
          [&](Request&, Response& resp) {
            handled = true;
            resp.Text(200, "past the gate");
          },
          admit);
    });
    // Returns once the serving has reached the gate, so the check that follows looks at a request
    // that is really being held.
    GateOpener open = gate.get_future().get();
    EXPECT_FALSE(handled.load());
    if (cancelled) {
      cancel();
    } else {
      std::jthread([&] { open(); }).join();
    }
    base::Status st = served.get();
    // The opened round succeeds; the cancelled one returns the context's error without running the
    // handler.
    EXPECT_EQ(st.has_value(), !cancelled);
    EXPECT_EQ(handled.load(), !cancelled);
    std::string answer;
    for (const std::string& w : near->writes()) answer += w;
    // Nothing is written in the cancelled round, so the answer is empty there and cannot have this
    // ending.
    EXPECT_EQ(answer.ends_with("\r\n\r\npast the gate"), !cancelled) << answer;
    open();  // late, after the request ended: harmless
    cancel();
  }
}

}  // namespace
}  // namespace velnor::net
