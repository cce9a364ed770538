#include "lib/net/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "lib/base/log.h"
#include "lib/net/http_client.h"
#include "lib/net/internal/io_loop.h"
#include "lib/net/router.h"
#include "lib/net/testing/testing.h"
#include "lib/net/websocket.h"
#include "lib/platform/peer.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/run_as.h"

namespace velnor::net {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

constexpr auto kServerWait = 60s;  // bound for waits that must not hang the suite

std::unique_ptr<HttpServer> Serve(Handler h, ServerOptions opts = {}) {
  auto s = HttpServer::Listen("127.0.0.1:0", opts);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  auto st = (*s)->Start(std::move(h));
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return std::move(*s);
}

std::string GetTarget(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

TEST(HttpServer, ListenAddresses) {
  auto any = HttpServer::Listen(":0");
  ASSERT_TRUE(any.has_value()) << any.error().Message();
  EXPECT_GT((*any)->Port(), 0);

  auto s = HttpServer::Listen("127.0.0.1:0");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->Addr(), "127.0.0.1:" + std::to_string((*s)->Port()));

  auto taken = HttpServer::Listen((*s)->Addr());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(),
            "listen tcp " + (*s)->Addr() + ": bind: address already in use");

  auto v6 = HttpServer::Listen("[::1]:0");
  if (v6) {
    EXPECT_EQ((*v6)->Addr(), "[::1]:" + std::to_string((*v6)->Port()));
  }

  EXPECT_FALSE(HttpServer::Listen("127.0.0.1").has_value());
  EXPECT_FALSE(HttpServer::Listen("127.0.0.1:99999").has_value());
}

TEST(HttpServer, RoutesKeepAliveAndHeaders) {
  Router r;
  r.Get("/api/tasks/{id}", [](Request& req, Response& resp) {
    resp.SetHeader("X-Remote", req.remote_addr());
    resp.Text(200, "task " + req.PathParam("id") + " q=" + req.Query("q"));
  });
  auto server = Serve(r.AsHandler());
  RawConn c(server->Port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(GetTarget("/api/tasks/t7?q=a+b")));
  std::string first = c.ReadResponse();
  EXPECT_EQ(testing::StatusOf(first), 200) << first;
  EXPECT_EQ(testing::BodyOf(first), "task t7 q=a b");
  EXPECT_EQ(testing::HeaderValues(first, "Content-Length"), std::vector<std::string>{"13"});
  EXPECT_EQ(testing::HeaderValues(first, "Content-Type"),
            std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(testing::HeaderValues(first, "Date").size(), 1u);
  EXPECT_TRUE(testing::HeaderValues(first, "X-Remote")[0].starts_with("127.0.0.1:"));

  // Two pipelined requests on the same connection, then one that asks to close it.
  ASSERT_TRUE(c.Send(GetTarget("/api/tasks/a") + GetTarget("/nope")));
  EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "task a q=");
  std::string missing = c.ReadResponse();
  EXPECT_EQ(testing::StatusOf(missing), 404);
  EXPECT_EQ(testing::BodyOf(missing), "404 page not found\n");
  ASSERT_TRUE(c.Send(GetTarget("/api/tasks/b", "Connection: close\r\n")));
  std::string last = c.ReadResponse();
  EXPECT_EQ(testing::HeaderValues(last, "Connection"), std::vector<std::string>{"close"});
  EXPECT_TRUE(c.PeerClosed());
}

TEST(HttpServer, MalformedRequestsAndHeaderLimit) {
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  auto server = Serve([](Request&, Response& resp) { resp.Text(200, "ok"); }, opts);
  {
    RawConn c(server->Port());
    c.Send("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(testing::StatusOf(c.ReadResponse()), 400);
  }
  {
    RawConn c(server->Port());
    c.Send(GetTarget("/", "X-Big: " + std::string(4096, 'a') + "\r\n"));
    EXPECT_EQ(testing::StatusOf(c.ReadResponse()), 431);
  }
  for (const char* hosts : {"Host: a\r\nHost: b\r\n", "Host: a\r\nhOST: a\r\n"}) {
    // Two Host headers: which one names the target is ambiguous, so neither is used.
    RawConn c(server->Port());
    c.Send(std::string("GET / HTTP/1.1\r\n") + hosts + "\r\n");
    std::string r = c.ReadResponse();
    EXPECT_EQ(testing::StatusOf(r), 400) << hosts << r;
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    // A header value cannot smuggle a line of its own into the response.
    auto s2 = Serve([](Request&, Response& resp) {
      resp.SetHeader("X-Evil", "a\r\nSet-Cookie: x=1");
      resp.Text(200, "ok");
    });
    RawConn c(s2->Port());
    c.Send(GetTarget("/"));
    std::string r = c.ReadResponse();
    EXPECT_TRUE(testing::HeaderValues(r, "Set-Cookie").empty()) << r;
  }
}

// size bytes of a repeating pattern, and the sum of their values.
std::string PatternBody(size_t size, size_t* sum) {
  std::string out(size, '\0');
  *sum = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(i * 131 % 251);
    *sum += static_cast<unsigned char>(out[i]);
  }
  return out;
}

TEST(HttpServer, LargeAndChunkedBodies) {
  Router r;
  auto echo_size = [](Request& req, Response& resp) {
    auto body = req.ReadAll();
    if (!body) return resp.Text(413, body.error().Message());
    size_t sum = 0;
    for (unsigned char ch : *body) sum += ch;
    resp.Text(200, std::to_string(body->size()) + " " + std::to_string(sum));
  };
  r.Post("/upload", echo_size, RouteOptions{.max_body_bytes = 64 << 20});
  r.Post("/small", echo_size, RouteOptions{.max_body_bytes = 10});
  r.Post("/ignore", [](Request&, Response& resp) { resp.Text(200, "ignored"); });
  auto server = Serve(r.AsHandler());

  size_t sum = 0;
  std::string big = PatternBody(20 << 20, &sum);
  HttpClient client;
  std::string base = "http://" + server->Addr();
  auto resp =
      client.Do(base::Background(), {.method = "POST", .url = base + "/upload", .body = big});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, std::to_string(big.size()) + " " + std::to_string(sum));

  auto small = client.Do(base::Background(),
                         {.method = "POST", .url = base + "/small", .body = std::string(11, 'x')});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->status, 413);
  EXPECT_EQ(small->body, "http: request body too large");

  RawConn c(server->Port());
  c.Send(
      "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "5 " + std::to_string('a' + 'b' + 'c' + 'd' + 'e'));
  // A body the handler never read is skipped, and the connection carries the next request.
  c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + GetTarget("/x"));
  EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "ignored");
  EXPECT_EQ(testing::StatusOf(c.ReadResponse()), 404);
}

TEST(HttpServer, FileDownloadAndHead) {
  testing::TempDir dir;
  std::string path = dir.Join("big.bin");
  std::string content(3 << 20, 'z');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(path, std::ios::binary) << content;
  Router r;
  r.Handle("GET", "/file", [&](Request&, Response& resp) {
    if (auto st = resp.SendFile(path); !st) return resp.Text(500, st.error().Message());
    resp.SetHeader("Content-Type", "application/octet-stream");
  });
  r.Handle("HEAD", "/file", [&](Request&, Response& resp) { (void)resp.SendFile(path); });
  r.Get("/missing", [&](Request&, Response& resp) {
    if (auto st = resp.SendFile(dir.Join("nope")); !st) resp.Text(404, st.error().Message());
  });
  auto server = Serve(r.AsHandler());
  HttpClient client;
  std::string base = "http://" + server->Addr();
  auto got = client.Get(base::Background(), base + "/file");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body.size(), content.size());
  EXPECT_TRUE(got->body == content);

  RawConn c(server->Port());
  c.Send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n" + GetTarget("/missing"));
  std::string head = c.ReadResponse(/*head=*/true);
  EXPECT_EQ(testing::HeaderValues(head, "Content-Length"),
            std::vector<std::string>{std::to_string(content.size())});
  // No body followed the HEAD answer: the next bytes are the next response.
  auto missing = c.ReadResponse();
  EXPECT_EQ(testing::StatusOf(missing), 404) << missing.substr(0, 100);
  EXPECT_EQ(testing::BodyOf(missing), "open " + dir.Join("nope") + ": no such file or directory");
}

// File bodies go out from the file itself: a range is exactly its bytes (also at the file's
// end), a file that grows meanwhile still gives the length announced and the connection goes
// on, and one that shrinks ends the connection after what is left (no made-up bytes).
TEST(HttpServer, FileBodiesOfRangesAndOfFilesThatChange) {
  testing::TempDir dir;
  std::string content(5 << 20, 'z');  // beyond what one turn of the I/O thread sends
  for (size_t i = 0; i < content.size(); i += 1000) content[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    uint64_t offset, length;                              // length ~0: the whole file
    std::function<void(const std::string& path)> change;  // after the handler opened the file
    std::string want;
    bool closes;
  };
  const uint64_t size = content.size();
  std::vector<Case> cases = {
      {"whole file", 0, ~0ull, {}, content, false},
      {"range inside", 4097, 70000, {}, content.substr(4097, 70000), false},
      {"last byte", size - 1, 1, {}, content.substr(size - 1), false},
      {"empty range at the end", size, 0, {}, "", false},
      {"grows meanwhile", 0, ~0ull,
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }, content,
       false},
      {"shrinks meanwhile", 0, ~0ull,
       [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0); },
       content.substr(0, 1 << 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("f-" + std::to_string(&c - cases.data()));
    std::ofstream(path, std::ios::binary) << content;
    Router r;
    r.Get("/file", [&](Request&, Response& resp) {
      ASSERT_TRUE(resp.SendFile(path));
      if (c.length != ~0ull) resp.SetFileRange(c.offset, c.length);
      if (c.change) c.change(path);
    });
    r.Get("/next", [](Request&, Response& resp) { resp.Text(200, "next"); });
    auto server = Serve(r.AsHandler());
    RawConn conn(server->Port());
    ASSERT_TRUE(conn.Send(GetTarget("/file")));
    if (c.closes) {
      std::string got = conn.ReadToEnd();
      EXPECT_EQ(testing::HeaderValues(got, "Content-Length"),
                std::vector<std::string>{std::to_string(size)});
      std::string body = testing::BodyOf(got);
      EXPECT_EQ(body.size(), c.want.size());
      EXPECT_TRUE(body == c.want);
      continue;
    }
    std::string got = conn.ReadResponse();
    EXPECT_EQ(testing::StatusOf(got), 200);
    std::string body = testing::BodyOf(got);
    EXPECT_EQ(body.size(), c.want.size());
    EXPECT_TRUE(body == c.want);
    // The connection is still in step: the next answer follows.
    ASSERT_TRUE(conn.Send(GetTarget("/next")));
    EXPECT_EQ(testing::BodyOf(conn.ReadResponse()), "next");
  }
}

// A streamed body goes out as its producer writes it, under the length the head declared: a
// producer that keeps to it leaves the connection in step (also when the handler ran on the I/O
// thread), one that writes fewer or more bytes, or fails, ends the connection after what it
// wrote; a HEAD answer declares the length and runs no producer.
TEST(HttpServer, StreamedBodies) {
  std::string piece(100000, 'p');
  for (size_t i = 0; i < piece.size(); i += 777) piece[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    int pieces;         // pieces of the producer, each `piece`
    uint64_t declared;  // the length declared
    bool fails;         // the producer fails after its pieces
    bool closes;
  } cases[] = {
      {"exact", 30, 30 * piece.size(), false, false},
      {"empty", 0, 0, false, false},
      {"fewer bytes", 3, 4 * piece.size(), false, true},
      {"more bytes", 3, 2 * piece.size() + 5, false, true},
      {"producer fails", 2, 4 * piece.size(), true, true},
  };
  // Each case with a producer, and with a body made in parts (a piece a part).
  for (const auto& [c, in_parts] : [&] {
         std::vector<std::pair<Case, bool>> out;
         for (const Case& c : cases) {
           for (bool in_parts : {false, true}) out.emplace_back(c, in_parts);
         }
         return out;
       }()) {
    SCOPED_TRACE(c.name + (in_parts ? " in parts" : ""));
    std::atomic<int> produced = 0;
    auto handler = [&](Request&, Response& resp) {
      resp.SetHeader("Content-Type", "application/x-test");
      if (in_parts) {
        auto made = std::make_shared<int>(0);
        resp.StreamBodyInParts(c.declared, [&, made](std::string* out) -> base::Result<bool> {
          if ((*made)++ == 0) ++produced;
          if (*made > c.pieces) {
            if (c.fails) return base::Unexpected(base::NewError("disk gone"));
            return true;
          }
          out->append(piece);
          return *made == c.pieces && !c.fails;
        });
        return;
      }
      resp.StreamBody(c.declared, [&](const Response::BodySink& sink) -> base::Status {
        ++produced;
        for (int i = 0; i < c.pieces; ++i) VELNOR_RETURN_IF_ERROR(sink(piece));
        if (c.fails) return base::Unexpected(base::NewError("disk gone"));
        return {};
      });
    };
    Router r;
    r.Get("/stream", handler);
    r.Handle("HEAD", "/stream", handler);
    r.Handle("GET", "/inline", handler, RouteOptions{.never_blocks = true});
    r.Get("/next", [](Request&, Response& resp) { resp.Text(200, "next"); });
    auto server = HttpServer::Listen("127.0.0.1:0", {});
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE((*server)->Start(r.AsHandler(), r.NeverBlocksTest()));
    // What goes out: the whole pieces that fit in the declared length.
    std::string want;
    for (uint64_t i = 0; i < std::min<uint64_t>(c.pieces, c.declared / piece.size()); ++i) {
      want += piece;
    }
    for (const std::string target : {"/stream", "/inline"}) {
      SCOPED_TRACE(target);
      RawConn conn((*server)->Port());
      ASSERT_TRUE(conn.Send(GetTarget(target)));
      std::string got = c.closes ? conn.ReadToEnd() : conn.ReadResponse();
      EXPECT_EQ(testing::StatusOf(got), 200);
      EXPECT_EQ(testing::HeaderValues(got, "Content-Length"),
                std::vector<std::string>{std::to_string(c.declared)});
      std::string body = testing::BodyOf(got);
      EXPECT_EQ(body.size(), want.size());
      EXPECT_TRUE(body == want);
      if (c.closes) continue;
      ASSERT_TRUE(conn.Send(GetTarget("/next")));
      EXPECT_EQ(testing::BodyOf(conn.ReadResponse()), "next");
      // A connection kept alive streams again.
      ASSERT_TRUE(conn.Send(GetTarget(target)));
      EXPECT_TRUE(testing::BodyOf(conn.ReadResponse()) == want);
    }
    // Every GET ran the producer once; the last one may still be ending after its client read
    // an answer that was complete before it (an empty body).
    const int gets = c.closes ? 2 : 4;
    for (int i = 0; i < 1000 && produced.load() < gets; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(produced, gets);
    produced = 0;
    RawConn head((*server)->Port());
    ASSERT_TRUE(head.Send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n" + GetTarget("/next")));
    std::string h = head.ReadResponse(/*head=*/true);
    EXPECT_EQ(testing::HeaderValues(h, "Content-Length"),
              std::vector<std::string>{std::to_string(c.declared)});
    EXPECT_EQ(testing::BodyOf(head.ReadResponse()), "next");
    EXPECT_EQ(produced, 0);
  }
}

TEST(HttpServer, SlowHandlerDoesNotBlockOthers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> slow_started;
  Router r;
  r.Get("/slow", [&](Request&, Response& resp) {
    slow_started.set_value();
    released.wait_for(kServerWait);
    resp.Text(200, "slow");
  });
  r.Get("/fast", [](Request&, Response& resp) { resp.Text(200, "fast"); });
  // One I/O thread: the blocked handler must not hold it.
  auto server = Serve(r.AsHandler(), ServerOptions{.io_threads = 1, .idle_handler_threads = 0});
  RawConn slow(server->Port());
  slow.Send(GetTarget("/slow"));
  ASSERT_EQ(slow_started.get_future().wait_for(kServerWait), std::future_status::ready);
  for (int i = 0; i < 3; ++i) {
    RawConn fast(server->Port());
    fast.Send(GetTarget("/fast"));
    EXPECT_EQ(testing::BodyOf(fast.ReadResponse()), "fast");
  }
  release.set_value();
  EXPECT_EQ(testing::BodyOf(slow.ReadResponse()), "slow");
}

TEST(HttpServer, RouterTellsWhichRequestsNeverBlock) {
  auto ok = [](Request&, Response& resp) { resp.Text(200, "ok"); };
  Router r;
  r.Get("/health", ok, {.never_blocks = true});
  r.Post("/health", ok);
  r.Get("/tasks/{id}", ok, {.never_blocks = true});
  r.Get("/tasks/new", ok);
  struct Case {
    std::string method, target;
    bool never_blocks;
  } cases[] = {
      {"GET", "/health", true},     {"GET", "/health?x=1", true},
      {"POST", "/health", false},   {"DELETE", "/health", false},  // 405
      {"BREW", "/health", false},   {"GET", "/tasks/t1", true},
      {"GET", "/tasks/new", false},  // the literal route wins over the parameter
      {"GET", "/health/", false},   {"GET", "/nope", false},  // not found
  };
  for (const Case& c : cases) {
    auto req = Request::Make(c.method, c.target);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(r.NeverBlocks(*req), c.never_blocks) << c.method << " " << c.target;
    EXPECT_EQ(r.NeverBlocksTest()(*req), c.never_blocks) << c.method << " " << c.target;
  }

  auto layer = [](Handler next) { return next; };
  auto health = Request::Make("GET", "/health");
  Router marked;
  marked.Get("/health", ok, {.never_blocks = true});
  marked.Use(layer, {.never_blocks = true});
  EXPECT_TRUE(marked.NeverBlocks(*health));
  marked.Use(layer);  // a layer that may block keeps every route on the handler threads
  EXPECT_FALSE(marked.NeverBlocks(*health));
}

TEST(HttpServer, NeverBlockingRoutesBesideBlockedHandlers) {
  testing::TempDir dir;
  std::string path = dir.Join("f.txt");
  std::ofstream(path) << "file body";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> slow_started;
  Router r;
  r.Get("/slow", [&](Request&, Response& resp) {
    slow_started.set_value();
    released.wait_for(kServerWait);
    resp.Text(200, "slow");
  });
  RouteOptions never{.never_blocks = true};
  r.Get(
      "/fast", [](Request&, Response& resp) { resp.Text(200, "fast"); }, never);
  // Marked routes that do what an I/O thread must not: read a body, stream a file, take the
  // connection over. They still work.
  r.Post(
      "/echo",
      [](Request& req, Response& resp) {
        auto body = req.ReadAll();
        resp.Text(200, body ? *body : body.error().Message());
      },
      never);
  r.Get(
      "/file", [&](Request&, Response& resp) { ASSERT_TRUE(resp.SendFile(path)); }, never);
  r.Get(
      "/ws",
      [](Request& req, Response& resp) {
        auto ws = AcceptWebSocket(req, resp);
        if (!ws) return;
        if (auto m = ws->Read(req.ctx())) (void)ws->WriteText(req.ctx(), "echo " + m->data);
      },
      never);
  r.Get(
      "/throw", [](Request&, Response&) { throw std::runtime_error("boom"); }, never);
  // One I/O thread: were the blocked handler running on it, nothing else would be answered.
  auto s = HttpServer::Listen("127.0.0.1:0", {.io_threads = 1, .idle_handler_threads = 0});
  ASSERT_TRUE(s.has_value());
  auto& server = *s;
  ASSERT_TRUE(server->Start(r.AsHandler(), r.NeverBlocksTest()));

  RawConn slow(server->Port());
  slow.Send(GetTarget("/slow"));
  ASSERT_EQ(slow_started.get_future().wait_for(kServerWait), std::future_status::ready);

  RawConn c(server->Port());
  c.Send(GetTarget("/fast") + "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" +
         GetTarget("/file") + GetTarget("/fast"));
  EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "fast");
  EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "hello");
  EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "file body");
  EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "fast");

  auto d =
      DialWebSocket(base::Background(), "ws://127.0.0.1:" + std::to_string(server->Port()) + "/ws");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_TRUE(d->conn.WriteText(base::Background(), "hi"));
  auto echoed = d->conn.Read(base::Background());
  ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
  EXPECT_EQ(echoed->data, "echo hi");

  c.Send(GetTarget("/throw"));
  std::string failed = c.ReadResponse();
  EXPECT_EQ(testing::StatusOf(failed), 500) << failed;
  EXPECT_TRUE(c.PeerClosed());

  release.set_value();
  EXPECT_EQ(testing::BodyOf(slow.ReadResponse()), "slow");
}

TEST(HttpServer, ShutdownLetsRunningRequestsFinish) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  Router r;
  r.Get("/work", [&](Request&, Response& resp) {
    started.set_value();
    released.wait_for(kServerWait);
    resp.Text(200, "done");
  });
  r.Get("/quick", [](Request&, Response& resp) { resp.Text(200, "quick"); });
  auto server = Serve(r.AsHandler());
  int port = server->Port();

  RawConn idle(port);  // a keep-alive connection between requests
  idle.Send(GetTarget("/quick"));
  EXPECT_EQ(testing::BodyOf(idle.ReadResponse()), "quick");

  RawConn busy(port);
  busy.Send(GetTarget("/work"));
  ASSERT_EQ(started.get_future().wait_for(kServerWait), std::future_status::ready);

  auto waited = std::async(std::launch::async, [&] { return server->Wait(); });
  auto shutdown =
      std::async(std::launch::async, [&] { return server->Shutdown(base::Background()); });
  // Serving ends at once (the listener is closed) while the request runs on.
  auto wait_result = waited.get();
  ASSERT_FALSE(wait_result.has_value());
  EXPECT_TRUE(base::Is(wait_result.error(), kErrServerClosed));
  EXPECT_TRUE(idle.PeerClosed());
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);

  release.set_value();
  std::string resp = busy.ReadResponse();
  EXPECT_EQ(testing::BodyOf(resp), "done");
  EXPECT_EQ(testing::HeaderValues(resp, "Connection"), std::vector<std::string>{"close"});
  auto st = shutdown.get();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  RawConn late(port);
  EXPECT_FALSE(late.ok());
}

TEST(HttpServer, ShutdownDeadlineThenCloseCancelsRequests) {
  std::promise<void> started;
  std::atomic<bool> saw_cancel{false};
  auto server = Serve([&](Request& req, Response& resp) {
    started.set_value();
    req.ctx().WaitFor(kServerWait);
    saw_cancel = req.ctx().Done();
    resp.Text(200, "late");
  });
  RawConn c(server->Port());
  c.Send(GetTarget("/"));
  ASSERT_EQ(started.get_future().wait_for(kServerWait), std::future_status::ready);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  auto st = server->Shutdown(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kDeadlineExceeded));
  server->Close();  // returns once the handler has returned
  EXPECT_TRUE(saw_cancel);
}

// An answer from memory goes out partly from the handler thread (what the socket takes at once)
// and the rest from the I/O thread: a client that reads only after the handler has returned
// gets every byte in order, and the next request on the connection is answered after it.
TEST(HttpServer, LargeAnswersArriveWholeWhenReadLate) {
  size_t sum = 0;
  const std::string big = PatternBody(24 << 20, &sum);  // beyond what loopback buffers hold
  std::atomic<int> answered{0};
  Router r;
  r.Get("/big", [&](Request&, Response& resp) {
    resp.SetStatus(200);
    resp.SetBody(big);
    ++answered;
  });
  r.Get("/small", [&](Request&, Response& resp) {
    resp.Text(200, "small");
    ++answered;
  });
  auto server = Serve(r.AsHandler());
  RawConn c(server->Port());
  c.Send(GetTarget("/big") + GetTarget("/small") + GetTarget("/big"));
  auto until = std::chrono::steady_clock::now() + kServerWait;
  while (answered < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // the handler thread's send is done before any read
  for (const std::string& want : {big, std::string("small"), big}) {
    const std::string resp = c.ReadResponse();
    ASSERT_EQ(testing::StatusOf(resp), 200);
    EXPECT_TRUE(testing::BodyOf(resp) == want) << testing::BodyOf(resp).size();
  }
}

// Peers that stop reading a large answer, buffered, sent from a file or streamed: the write
// stalls, its limit closes the connection (a streamed body's producer learns it from its sink),
// and a shutdown without a deadline still completes.
TEST(HttpServer, StalledWritesEndAndShutdownCompletes) {
  testing::TempDir dir;
  const std::string big(32 << 20, 'z');  // well beyond what loopback socket buffers hold
  const std::string path = dir.Join("big.bin");
  std::ofstream(path, std::ios::binary) << big;
  std::atomic<int> answered{0};
  Router r;
  r.Get("/buffered", [&](Request&, Response& resp) {
    resp.Text(200, big);
    ++answered;
  });
  r.Get("/file", [&](Request&, Response& resp) {
    (void)resp.SendFile(path);
    ++answered;
  });
  std::promise<base::Status> streamed;
  r.Get("/streamed", [&](Request&, Response& resp) {
    resp.StreamBody(big.size(), [&](const Response::BodySink& sink) -> base::Status {
      ++answered;
      base::Status st;
      for (size_t at = 0; at < big.size() && st; at += 1 << 20) {
        st = sink(std::string_view(big).substr(at, 1 << 20));
      }
      streamed.set_value(st);
      return st;
    });
  });
  auto server = Serve(r.AsHandler(), ServerOptions{.write_timeout = 300ms});
  RawConn buffered(server->Port()), file(server->Port()), stream(server->Port());
  buffered.Send(GetTarget("/buffered"));
  file.Send(GetTarget("/file"));
  stream.Send(GetTarget("/streamed"));
  // The answers are on their way (and stuck) when the shutdown begins.
  auto until = std::chrono::steady_clock::now() + kServerWait;
  while (answered < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(answered, 3);
  auto streamed_end = streamed.get_future();
  ASSERT_EQ(streamed_end.wait_for(kServerWait), std::future_status::ready);
  EXPECT_FALSE(streamed_end.get().has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kServerWait);
  auto st = server->Shutdown(ctx);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

// What a handler that waits for its request's context saw: whether the context ended (and
// how), or whether the test let it go first.
class ContextWatch {
 public:
  void Handle(Request& req, Response& resp) {
    {
      std::lock_guard lock(mu_);
      ++started_;
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kServerWait, [&] { return released_ || req.ctx().Done(); });
    outcomes_.push_back(req.ctx().Done() ? req.ctx().Err().Message() : "live");
    cv_.notify_all();
    resp.Text(200, "waited");
  }
  // The context's end wakes the wait above.
  base::Context::Registration Wake(const Request& req) {
    return req.ctx().OnDone([this] { cv_.notify_all(); });
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kServerWait, [&] { return started_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string WaitOutcome(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kServerWait, [&] { return outcomes_.size() > i; });
    return outcomes_.size() > i ? outcomes_[i] : "no outcome";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool released_ = false;
  std::vector<std::string> outcomes_;
};

// A request's context ends when its client goes away (a closed socket, with or without a body,
// plain or TLS), and only then: bytes of a next request keep it, and the next request of a
// connection gets a context of its own.
TEST(HttpServer, ARequestsContextEndsWhenItsClientGoesAway) {
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir.path());
  ASSERT_TRUE(cert.has_value());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto watch = std::make_unique<ContextWatch>();
    ServerOptions opts;
    if (tls) opts = ServerOptions{.cert_file = cert->cert_file, .key_file = cert->key_file};
    auto server = Serve(
        [&](Request& req, Response& resp) {
          if (req.path() == "/answer") return resp.Text(200, req.ctx().Done() ? "done" : "live");
          auto wake = watch->Wake(req);
          watch->Handle(req, resp);
        },
        opts);
    const std::string url =
        (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server->Port());
    if (!tls) {
      // A client that closes while its handler runs; then one that sent a body first.
      {
        RawConn c(server->Port());
        c.Send(GetTarget("/wait"));
        ASSERT_TRUE(watch->WaitStarted(1));
      }
      EXPECT_EQ(watch->WaitOutcome(0), "context canceled");
      {
        RawConn c(server->Port());
        c.Send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
        ASSERT_TRUE(watch->WaitStarted(2));
      }
      EXPECT_EQ(watch->WaitOutcome(1), "context canceled");
      // A pipelined request arrives while the first one runs: both stay live and are answered.
      RawConn c(server->Port());
      c.Send(GetTarget("/wait") + GetTarget("/answer"));
      ASSERT_TRUE(watch->WaitStarted(3));
      watch->Release();
      EXPECT_EQ(watch->WaitOutcome(2), "live");
      EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "waited");
      EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "live");
      continue;
    }
    // Over TLS: the client gives up (its own time limit) and closes the connection.
    HttpClient client(ClientOptions{.ca_file = cert->cert_file});
    ClientRequest req{.url = url + "/wait", .timeout = std::chrono::milliseconds(200)};
    EXPECT_FALSE(client.Do(base::Background(), req).has_value());
    ASSERT_TRUE(watch->WaitStarted(1));
    EXPECT_EQ(watch->WaitOutcome(0), "context canceled");
    auto answer = client.Get(base::Background(), url + "/answer");
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(answer->body, "live");
  }
}

TEST(HttpServer, TLSWithSelfSignedCertificate) {
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir.path());
  ASSERT_TRUE(cert.has_value());
  // A file body over TLS goes through the encryption, not straight from the file.
  const std::string file = dir.Join("big.bin");
  std::string content(3 << 20, 'y');
  for (size_t i = 0; i < content.size(); i += 999) content[i] = static_cast<char>('a' + i % 26);
  std::ofstream(file, std::ios::binary) << content;
  auto server = Serve(
      [&](Request& req, Response& resp) {
        if (req.path() == "/file") {
          ASSERT_TRUE(resp.SendFile(file));
          return resp.SetFileRange(5, content.size() - 10);
        }
        resp.Text(200, req.tls() ? "tls" : "plain");
      },
      ServerOptions{.cert_file = cert->cert_file, .key_file = cert->key_file});
  EXPECT_TRUE(server->tls());
  std::string url = "https://127.0.0.1:" + std::to_string(server->Port()) + "/";

  HttpClient trusting(ClientOptions{.ca_file = cert->cert_file});
  auto ok = trusting.Get(base::Background(), url);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->body, "tls");
  auto got = trusting.Get(base::Background(), url + "file");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->body.size(), content.size() - 10);
  EXPECT_TRUE(got->body == content.substr(5, content.size() - 10));

  HttpClient strict;
  auto refused = strict.Get(base::Background(), url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), kErrNetwork)) << refused.error().Message();

  HttpClient insecure(ClientOptions{.insecure_skip_verify = true});
  auto any = insecure.Get(base::Background(), url);
  ASSERT_TRUE(any.has_value()) << any.error().Message();

  // Plain HTTP to a TLS port is no request.
  RawConn raw(server->Port());
  raw.Send(GetTarget("/"));
  EXPECT_TRUE(raw.ReadResponse().empty());
}

TEST(HttpServer, MissingCertificateFailsStart) {
  auto s = HttpServer::Listen(
      "127.0.0.1:0", {.cert_file = "/nonexistent/cert.pem", .key_file = "/nonexistent/key.pem"});
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->Start([](Request&, Response&) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("tls: load certificate /nonexistent/cert.pem"))
      << st.error().Message();
}

// Serves /health (on the I/O thread) and echoes X-Big's length on /size; one I/O thread, so the
// requests after a fault go through the thread that met it. Returns 0 when every answer is
// right; runs in a child process, so it reports on standard error.
int HugeHeaderFieldsScenario() {
  Router r;
  r.Get("/health", [](Request&, Response& resp) { resp.Text(200, "ok"); }, {.never_blocks = true});
  r.Get("/size", [](Request& req, Response& resp) {
    resp.Text(200, std::to_string(req.Header("X-Big").size()));
  });
  auto s = HttpServer::Listen("127.0.0.1:0", {.io_threads = 1});
  if (!s || !(*s)->Start(r.AsHandler(), r.NeverBlocksTest())) return 2;
  int port = (*s)->Port();
  struct Case {
    std::string field;  // one header line without its line end
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      // Beast keeps a field's name and value in at most 65,533 bytes each, far below the
      // header limit of 1 MiB.
      {"X-Big: " + std::string(65534, 'a'), "/health", 431, "431 Request Header Fields Too Large"},
      {std::string(65534, 'n') + ": v", "/health", 431, "431 Request Header Fields Too Large"},
      {"X-Big: " + std::string(65533, 'a'), "/size", 200, "65533"},
      {"X-Big: " + std::string(200000, 'a'), "/size", 431, "431 Request Header Fields Too Large"},
  };
  int failures = 0;
  for (const Case& c : cases) {
    RawConn conn(port);
    conn.Send(GetTarget(c.target, c.field + "\r\n"));
    std::string resp = conn.ReadResponse();
    if (testing::StatusOf(resp) != c.status || testing::BodyOf(resp) != c.body) {
      std::fprintf(stderr, "%zu-byte field: got %s\n", c.field.size(), resp.substr(0, 80).c_str());
      ++failures;
    }
    RawConn next(port);
    next.Send(GetTarget("/health"));
    std::string health = next.ReadResponse();
    if (testing::BodyOf(health) != "ok") {
      std::fprintf(stderr, "after a %zu-byte field: /health got %s\n", c.field.size(),
                   health.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

TEST(HttpServer, HugeHeaderFieldIs431AndServingGoesOn) {
  // A child process: before this was mended, one such request ended the whole process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(HugeHeaderFieldsScenario()), ::testing::ExitedWithCode(0), "");
}

TEST(HttpServer, IoLoopOutlivesEscapingExceptions) {
  base::CaptureLogs(true);
  int calls = 0;
  internal::RunIoLoop("http", [&] {
    ++calls;
    if (calls == 1) throw std::length_error("field value too large");
    if (calls == 2) throw 7;
  });
  EXPECT_EQ(calls, 3);
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  EXPECT_NE(logs.find("[http] io.panic err=field value too large\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[http] io.panic err=unknown\n"), std::string::npos) << logs;
}

// An upload route that reads its whole body and keeps the errors its reads ended with.
struct UploadRecorder {
  Handler Route() {
    return [this](Request& req, Response& resp) {
      auto body = req.ReadAll();
      if (!body) {
        std::lock_guard lock(mu);
        errors.push_back(body.error());
        return resp.Text(400, body.error().Message());
      }
      resp.Text(200, "got " + *body);
    };
  }
  std::vector<base::Error> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
  std::mutex mu;
  std::vector<base::Error> errors;
};

TEST(HttpServer, StalledBodiesEndWith408) {
  UploadRecorder upload;
  Router r;
  r.Post("/upload", upload.Route());
  std::atomic<int> ignored_calls{0};
  r.Post("/ignore", [&](Request&, Response& resp) {
    ++ignored_calls;
    resp.Text(200, "ignored");
  });
  auto server = Serve(r.AsHandler(), ServerOptions{.body_idle_timeout = 300ms});

  // A body trickled with pauses shorter than the idle timeout is read whole, though it takes
  // longer than the timeout in all. Its own server's timeout is eight pauses long, so that a
  // pause stretched by a busy machine still falls short of it.
  {
    UploadRecorder trickled;
    Router tr;
    tr.Post("/upload", trickled.Route());
    auto patient = Serve(tr.AsHandler(), ServerOptions{.body_idle_timeout = 2s});
    RawConn c(patient->Port());
    c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n");
    for (char ch : std::string("abcdefghi")) {
      std::this_thread::sleep_for(250ms);
      c.Send(std::string(1, ch));
    }
    EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "got abcdefghi");
  }
  struct Case {
    std::string name, request;
  } stalls[] = {
      {"length", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"chunked", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"nothing", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"},
      {"continue",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"},
  };
  for (const Case& c : stalls) {
    RawConn conn(server->Port());
    conn.Send(c.request);
    std::string resp = conn.ReadResponse();
    if (testing::StatusOf(resp) == 100) resp = conn.ReadResponse();
    EXPECT_EQ(testing::StatusOf(resp), 408) << c.name << ": " << resp;
    EXPECT_EQ(testing::BodyOf(resp), "408 Request Timeout") << c.name;
    EXPECT_EQ(testing::HeaderValues(resp, "Connection"), std::vector<std::string>{"close"});
    EXPECT_TRUE(conn.PeerClosed()) << c.name;
  }
  // The server reads a body before its handler runs: a stalled one never reaches it, not even
  // a handler that would not have read it.
  EXPECT_TRUE(upload.Errors().empty());
  RawConn ignored(server->Port());
  ignored.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  std::string resp = ignored.ReadResponse();
  EXPECT_EQ(testing::StatusOf(resp), 408) << resp;
  EXPECT_TRUE(ignored.PeerClosed());
  EXPECT_EQ(ignored_calls.load(), 0);
}

// Chunk framing that never ends (a size line's extension, a trailer) is refused once it
// outgrows the read buffer, long before the idle timeout.
TEST(HttpServer, EndlessChunkFramingIsRefused) {
  UploadRecorder upload;
  Router r;
  r.Post("/upload", upload.Route());
  auto server = Serve(r.AsHandler(), ServerOptions{.max_header_bytes = 16 << 10,
                                                   .body_idle_timeout = std::chrono::hours(1)});
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto repeat = [](std::string_view unit, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += unit;
    return out;
  };
  struct Case {
    std::string name, start, filler;
  } cases[] = {
      {"extension", "1;", repeat("a", 64 << 10)},
      {"trailer", "0\r\n", repeat("X: yyy\r\n", 64 << 10)},
  };
  for (const Case& c : cases) {
    RawConn conn(server->Port());
    conn.Send(head + c.start);
    // Up to 8 MiB, stopping once the server has given up.
    for (int i = 0; i < 128 && conn.Send(c.filler); ++i) {
    }
    EXPECT_EQ(testing::StatusOf(conn.ReadResponse()), 400) << c.name;
    EXPECT_TRUE(conn.PeerClosed()) << c.name;
  }
  // Refused while the server read the body, before the handler.
  EXPECT_TRUE(upload.Errors().empty());
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The router served with at most cap handler threads, none kept idle, and bodies that may pause
// for long.
std::unique_ptr<HttpServer> ServeCapped(const Router& r, size_t cap) {
  auto s = HttpServer::Listen("127.0.0.1:0", {.io_threads = 2,
                                              .idle_handler_threads = 0,
                                              .body_idle_timeout = kServerWait,
                                              .max_handler_threads = cap});
  if (!s || !(*s)->Start(r.AsHandler(), r.NeverBlocksTest())) return nullptr;
  return std::move(*s);
}

TEST(HttpServer, HandlerThreadsAreCappedAndTheSurplusGets503) {
  constexpr size_t kCap = 6;
  constexpr int kSurplus = 30;
  std::atomic<size_t> held{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Router r;
  r.Get("/hold", [&](Request&, Response& resp) {
    ++held;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    resp.Text(200, "held");
  });
  r.Post("/upload", [](Request& req, Response& resp) {
    auto body = req.ReadAll();
    resp.Text(200, body ? "got " + *body : body.error().Message());
  });
  r.Get("/work", [](Request&, Response& resp) { resp.Text(200, "work"); });
  r.Get("/health", [](Request&, Response& resp) { resp.Text(200, "ok"); }, {.never_blocks = true});
  auto server = ServeCapped(r, kCap);
  ASSERT_TRUE(server);
  size_t baseline = ThreadCount();

  // Handlers that wait hold every handler thread.
  std::vector<std::unique_ptr<RawConn>> holders;
  for (size_t i = 0; i < kCap; ++i) {
    holders.push_back(std::make_unique<RawConn>(server->Port()));
    holders.back()->Send(GetTarget("/hold"));
  }
  for (auto deadline = std::chrono::steady_clock::now() + kServerWait;
       held.load() < kCap && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(held.load(), kCap);

  // More requests are refused at once instead of each taking a thread of its own.
  const std::string upload = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab";
  for (int i = 0; i < kSurplus; ++i) {
    RawConn c(server->Port());
    c.Send(i % 2 == 0 ? upload : GetTarget("/work"));
    std::string resp = c.ReadResponse();
    EXPECT_EQ(testing::StatusOf(resp), 503) << resp;
    EXPECT_EQ(testing::BodyOf(resp), "503 Service Unavailable");
    EXPECT_TRUE(c.PeerClosed());
  }
  EXPECT_LE(ThreadCount(), baseline + kCap);
  // Requests that never block still run on the I/O threads.
  RawConn health(server->Port());
  health.Send(GetTarget("/health"));
  EXPECT_EQ(testing::BodyOf(health.ReadResponse()), "ok");

  // The held requests finish, and their threads serve again.
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : holders) EXPECT_EQ(testing::BodyOf(c->ReadResponse()), "held");
  RawConn after(server->Port());
  after.Send(upload);
  EXPECT_EQ(testing::BodyOf(after.ReadResponse()), "got ab");
}

// Bodies are read on the I/O threads: clients that trickle their bodies hold no handler thread,
// and the other requests are served meanwhile.
TEST(HttpServer, StalledBodiesHoldNoHandlerThread) {
  // Far fewer handler threads than stalled clients, yet enough that the handlers of the last
  // loop, each still finishing on a busy machine after its answer went out, never fill them.
  constexpr size_t kCap = 16;
  constexpr int kStalled = 200;
  std::atomic<int> handled{0};
  Router r;
  r.Post("/upload", [&](Request& req, Response& resp) {
    ++handled;
    auto body = req.ReadAll();
    resp.Text(200, body ? "got " + std::to_string(body->size()) : body.error().Message());
  });
  r.Get("/api/agents", [](Request&, Response& resp) { resp.Text(200, "agents"); });
  auto server = ServeCapped(r, kCap);
  ASSERT_TRUE(server);
  size_t baseline = ThreadCount();
  const std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawConn>(server->Port()));
    ASSERT_TRUE(stalled.back()->Send(head + "a"));
  }
  for (int i = 0; i < 20; ++i) {
    RawConn c(server->Port());
    c.Send(GetTarget("/api/agents"));
    std::string resp = c.ReadResponse();
    ASSERT_EQ(testing::StatusOf(resp), 200) << resp;
  }
  EXPECT_EQ(handled.load(), 0);
  EXPECT_LE(ThreadCount(), baseline + kCap);
  // Each completed body is handed to a handler at last.
  for (auto& c : stalled) {
    c->Send("bc");
    EXPECT_EQ(testing::BodyOf(c->ReadResponse()), "got 3");
  }
  EXPECT_EQ(handled.load(), kStalled);
}

// A body of the given text made a part of at most part bytes at a time.
Response::BodyParts PartsOf(const std::string& text, size_t part) {
  auto at = std::make_shared<size_t>(0);
  return [&text, part, at](std::string* out) -> base::Result<bool> {
    const size_t n = std::min(part, text.size() - *at);
    out->append(text, *at, n);
    *at += n;
    return *at == text.size();
  };
}

// Far more peers than handler threads read a body made in parts, each stalled after its
// answer's head with far more of it to come than the sockets hold: none holds a handler thread,
// so other requests are answered meanwhile, and each peer gets its whole body
// once it reads.
TEST(HttpServer, SlowReadersOfBodiesInPartsHoldNoHandlerThread) {
  constexpr size_t kCap = 3;
  constexpr int kReaders = 12;
  size_t sum = 0;
  const std::string body = PatternBody(12 << 20, &sum);
  Router r;
  r.Get("/parts", [&](Request&, Response& resp) {
    resp.StreamBodyInParts(body.size(), PartsOf(body, 256 << 10));
  });
  r.Get("/api/agents", [](Request&, Response& resp) { resp.Text(200, "agents"); });
  auto server = ServeCapped(r, kCap);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawConn>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<RawConn>(server->Port(), /*receive_buffer=*/16 << 10));
    ASSERT_TRUE(readers.back()->Send(GetTarget("/parts")));
    ASSERT_EQ(testing::StatusOf(readers.back()->PeekHead()), 200) << "reader " << i;
  }
  // A handler thread may still be on its way back to the pool after its answer went out (on a
  // busy machine): the request is asked again then.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(testutil::Eventually([&] {
      RawConn c(server->Port());
      c.Send(GetTarget("/api/agents"));
      return testing::BodyOf(c.ReadResponse()) == "agents";
    })) << i;
  }
  for (auto& c : readers) {
    const std::string got = testing::BodyOf(c->ReadResponse());
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
  }
}

// Gates that a test opens when it likes: each one a request of "/read/{id}" waits at.
class TestGates {
 public:
  std::function<Gate(const Request&, const RouteParams&)> ForRoute() {
    return [this](const Request&, const RouteParams& params) -> Gate {
      std::string id;
      for (const auto& [name, value] : params) {
        if (name == "id") id = value;
      }
      if (id == "open") return nullptr;  // no gate at all
      return [this, id](GateOpener open) {
        if (id == "at-once") return open();
        std::lock_guard lock(mu_);
        ids_.push_back(id);
        openers_.push_back(std::move(open));
      };
    };
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return openers_.size();
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }
  // Opens every gate waited at so far, each from a thread of its own (as a load that ends
  // somewhere else would).
  void OpenAll() {
    std::vector<GateOpener> openers;
    {
      std::lock_guard lock(mu_);
      openers.swap(openers_);
    }
    std::vector<std::jthread> threads;
    for (auto& open : openers) threads.emplace_back(open);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
  std::vector<GateOpener> openers_;
};

// Far more requests than handler threads wait at their gates: they hold no handler thread, so
// every other request is answered meanwhile; once their gates open they are all answered (none
// refused for want of a thread), those with a body with that body.
TEST(HttpServer, RequestsWaitAtGatesHoldingNoHandlerThread) {
  constexpr size_t kCap = 2;
  constexpr int kWaiting = 10 * kCap;
  TestGates gates;
  std::atomic<int> handled{0};
  Router r;
  r.Get("/read/{id}",
        [&](Request& req, Response& resp) {
          ++handled;
          resp.Text(200, "read " + req.PathParam("id"));
        },
        {.gate = gates.ForRoute()});
  r.Post("/write/{id}",
         [&](Request& req, Response& resp) {
           ++handled;
           auto body = req.ReadAll();
           resp.Text(200, "wrote " + body.value_or("?"));
         },
         {.gate = gates.ForRoute()});
  r.Get("/other", [](Request&, Response& resp) { resp.Text(200, "other"); });
  auto s = HttpServer::Listen("127.0.0.1:0", {.io_threads = 2,
                                              .idle_handler_threads = 0,
                                              .body_idle_timeout = kServerWait,
                                              .max_handler_threads = kCap});
  ASSERT_TRUE(s.has_value());
  auto& server = *s;
  ASSERT_TRUE(server->Start(r.AsHandler(), r.NeverBlocksTest(), r.RouteAdmissionTest()));

  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawConn>(server->Port()));
    ASSERT_TRUE(waiting.back()->Send(
        i % 4 == 3 ? "POST /write/7 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
                   : GetTarget("/read/7")));
  }
  ASSERT_TRUE(testutil::Eventually(
      [&] { return gates.size() == kWaiting && server->WaitingAtGates() == kWaiting; }));
  EXPECT_EQ(gates.ids(), std::vector<std::string>(kWaiting, "7")) << "the route's parameters";
  EXPECT_EQ(handled.load(), 0);
  // A handler thread is counted free only a moment after its answer went out, so on a busy
  // machine the next request can still find both taken and get 503: each is asked again until
  // it is answered. Requests that held a thread while they wait would keep them taken for good.
  auto answered = [&](const std::string& target, const std::string& want) {
    return testutil::Eventually([&] {
      RawConn c(server->Port());
      c.Send(GetTarget(target));
      return testing::BodyOf(c.ReadResponse()) == want;
    });
  };
  for (int i = 0; i < 4 * static_cast<int>(kCap); ++i) {
    EXPECT_TRUE(answered("/other", "other")) << i;
  }
  for (const std::string id : {"open", "at-once"}) {
    EXPECT_TRUE(answered("/read/" + id, "read " + id));
  }

  gates.OpenAll();
  for (int i = 0; i < kWaiting; ++i) {
    const std::string resp = waiting[i]->ReadResponse();
    EXPECT_EQ(testing::StatusOf(resp), 200) << i << ": " << resp;
    EXPECT_EQ(testing::BodyOf(resp), i % 4 == 3 ? "wrote body" : "read 7") << i;
  }
  EXPECT_EQ(server->WaitingAtGates(), 0u);
  // The connections go on serving.
  ASSERT_TRUE(waiting[0]->Send(GetTarget("/other")));
  EXPECT_EQ(testing::BodyOf(waiting[0]->ReadResponse()), "other");
}

// Close ends the requests waiting at their gates; their gates opened afterwards, even once the
// server is gone, touch nothing of it. Shutdown lets a waiting request finish.
TEST(HttpServer, CloseEndsRequestsAtGatesAndShutdownWaitsForThem) {
  TestGates gates;
  Router r;
  r.Get("/read/{id}", [](Request&, Response& resp) { resp.Text(200, "read"); },
        {.gate = gates.ForRoute()});
  {
    auto s = HttpServer::Listen("127.0.0.1:0", {.io_threads = 2});
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->Start(r.AsHandler(), nullptr, r.RouteAdmissionTest()));
    std::vector<std::unique_ptr<RawConn>> waiting;
    for (int i = 0; i < 6; ++i) {
      waiting.push_back(std::make_unique<RawConn>((*s)->Port()));
      ASSERT_TRUE(waiting.back()->Send(GetTarget("/read/1")));
    }
    ASSERT_TRUE(testutil::Eventually([&] { return (*s)->WaitingAtGates() == 6; }));
    (*s)->Close();
    EXPECT_EQ((*s)->WaitingAtGates(), 0u);
    s->reset();
    for (auto& c : waiting) EXPECT_EQ(c->ReadResponse(), "") << "closed unanswered";
  }
  gates.OpenAll();

  auto s = HttpServer::Listen("127.0.0.1:0", {.io_threads = 1});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Start(r.AsHandler(), nullptr, r.RouteAdmissionTest()));
  RawConn c((*s)->Port());
  ASSERT_TRUE(c.Send(GetTarget("/read/2")));
  ASSERT_TRUE(testutil::Eventually([&] { return (*s)->WaitingAtGates() == 1; }));
  auto shutdown = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kServerWait);
    auto st = (*s)->Shutdown(ctx);
    cancel();
    return st.has_value();
  });
  EXPECT_EQ(shutdown.wait_for(0ms), std::future_status::timeout);
  gates.OpenAll();
  EXPECT_EQ(testing::BodyOf(c.ReadResponse()), "read");
  EXPECT_TRUE(shutdown.get());
}

// A peer that takes a large body far slower than its length justifies (a trickle at a time,
// each write well within the write limit) is cut off once the body has taken longer than the
// grace and its length at the least rate: a body sent from a producer, one made in parts and a
// file alike.
TEST(HttpServer, BodiesTakenTooSlowlyAreCutOff) {
  testing::TempDir dir;
  const std::string big(32 << 20, 'r');
  const std::string path = dir.Join("big.bin");
  std::ofstream(path, std::ios::binary) << big;
  Router r;
  r.Get("/streamed", [&](Request&, Response& resp) {
    resp.StreamBody(big.size(), [&](const Response::BodySink& sink) -> base::Status {
      for (size_t at = 0; at < big.size(); at += 1 << 20) {
        VELNOR_RETURN_IF_ERROR(sink(std::string_view(big).substr(at, 1 << 20)));
      }
      return {};
    });
  });
  r.Get("/parts", [&](Request&, Response& resp) {
    resp.StreamBodyInParts(big.size(), PartsOf(big, 1 << 20));
  });
  r.Get("/file", [&](Request&, Response& resp) { (void)resp.SendFile(path); });
  // The body may take 0.7 s: at 2 MB/s the peers would need 16 s.
  auto server = Serve(
      r.AsHandler(),
      ServerOptions{.write_timeout = 10min, .min_write_rate = 64 << 20, .write_grace = 200ms});
  std::vector<std::string> targets = {"/streamed", "/parts", "/file"};
  std::vector<size_t> got(targets.size());
  {
    std::vector<std::jthread> peers;
    for (size_t i = 0; i < targets.size(); ++i) {
      peers.emplace_back([&, i] {
        RawConn c(server->Port(), /*receive_buffer=*/64 << 10);
        c.Send(GetTarget(targets[i]));
        got[i] = c.DrainSlowly(2 << 20, 64 << 10);
      });
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    EXPECT_GT(got[i], 0u) << targets[i];
    EXPECT_LT(got[i], big.size()) << targets[i] << ": the body went out whole";
  }
}

// The admission test sees each request's head before any body is read: a refusal goes out at
// once and the body is never read; the limits it gives bound the body the handler gets.
TEST(HttpServer, AdmissionRefusesFromTheHeadAndBoundsBodies) {
  std::atomic<int> handled{0};
  Handler h = [&](Request& req, Response& resp) {
    ++handled;
    auto body = req.ReadAll();
    resp.Text(body ? 200 : 413,
              body ? "got " + std::to_string(body->size()) : body.error().Message());
  };
  AdmissionTest admit = [](const Request& req) {
    Admission a;
    if (req.Header("X-Key") != "k") {
      a.refusal.emplace();
      a.refusal->Text(401, "no key");
    }
    if (req.path() == "/small") a.max_body_bytes = 4;
    if (req.path() == "/unlimited") a.max_body_bytes = std::numeric_limits<uint64_t>::max();
    return a;
  };
  auto s = HttpServer::Listen("127.0.0.1:0", {.body_idle_timeout = kServerWait});
  ASSERT_TRUE(s.has_value());
  auto& server = *s;
  ASSERT_TRUE(server->Start(h, nullptr, admit));
  {
    // A refused client that declared a large body and sent little of it is answered at once.
    RawConn c(server->Port());
    c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nabc");
    std::string resp = c.ReadResponse();
    EXPECT_EQ(testing::StatusOf(resp), 401) << resp;
    EXPECT_EQ(testing::BodyOf(resp), "no key");
    EXPECT_EQ(testing::HeaderValues(resp, "Connection"), std::vector<std::string>{"close"});
    EXPECT_TRUE(c.PeerClosed());
  }
  const std::string key = "X-Key: k\r\n";
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"fits", "POST /small HTTP/1.1\r\nHost: x\r\n" + key + "Content-Length: 4\r\n\r\nabcd",
       "got 4"},
      {"declared too long",
       "POST /small HTTP/1.1\r\nHost: x\r\n" + key + "Content-Length: 5\r\n\r\n",
       "http: request body too large"},
      {"chunked too long",
       "POST /small HTTP/1.1\r\nHost: x\r\n" + key +
           "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n",
       "http: request body too large"},
      // A route without a limit still reads its body.
      {"no limit",
       "POST /unlimited HTTP/1.1\r\nHost: x\r\n" + key + "Content-Length: 300000\r\n\r\n" +
           std::string(300000, 'u'),
       "got 300000"},
  };
  for (const Case& c : cases) {
    RawConn conn(server->Port());
    conn.Send(c.request);
    EXPECT_EQ(testing::BodyOf(conn.ReadResponse()), c.want) << c.name;
  }
  EXPECT_EQ(handled.load(), 4);
}

// Bodies in memory share one budget; a body past the memory size goes to a spool file instead.
TEST(HttpServer, BodiesShareOneMemoryBudgetAndLargeOnesAreSpooled) {
  Handler h = [](Request& req, Response& resp) {
    auto body = req.ReadAll();
    if (!body) return resp.Text(400, body.error().Message());
    size_t sum = 0;
    for (unsigned char ch : *body) sum += ch;
    resp.Text(200, std::to_string(body->size()) + " " + std::to_string(sum));
  };
  auto dir =
      std::filesystem::temp_directory_path() / ("velnor-spool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto s = HttpServer::Listen("127.0.0.1:0", {.body_idle_timeout = kServerWait,
                                              .body_memory_bytes = 64 << 10,
                                              .spool_dir = dir.string(),
                                              .max_buffered_bytes = 256 << 10});
  ASSERT_TRUE(s.has_value());
  auto& server = *s;
  AdmissionTest admit = [](const Request& req) {
    Admission a;
    if (req.path() == "/unlimited") a.max_body_bytes = std::numeric_limits<uint64_t>::max();
    return a;
  };
  ASSERT_TRUE(server->Start(h, nullptr, admit));
  // Clients holding bodies in memory take the budget; the next one that needs memory gets 503.
  std::vector<std::unique_ptr<RawConn>> holding;
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n";
  std::string refused;
  for (int i = 0; i < 16 && refused.empty(); ++i) {
    holding.push_back(std::make_unique<RawConn>(server->Port()));
    holding.back()->Send(head + std::string(40000, 'a'));
    // Each one's bytes are read before the next one is judged.
    std::this_thread::sleep_for(50ms);
  }
  bool got_503 = false;
  for (auto& c : holding) {
    c->Send(std::string(20000, 'a'));
  }
  for (auto& c : holding) {
    std::string resp = c->ReadResponse();
    if (testing::StatusOf(resp) == 503) got_503 = true;
  }
  EXPECT_TRUE(got_503);
  holding.clear();
  // A body past the memory size is read into a spool file (nothing is left in the directory),
  // also on a route without a limit (an upload), where it never grows in memory past the budget.
  size_t sum = 0;
  std::string big = PatternBody(3 << 20, &sum);
  HttpClient client;
  for (const char* path : {"/x", "/unlimited"}) {
    auto resp =
        client.Do(base::Background(),
                  {.method = "POST", .url = "http://" + server->Addr() + path, .body = big});
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->body, std::to_string(big.size()) + " " + std::to_string(sum)) << path;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(HttpServer, LoopbackPeersOfOtherUsersAreRefused) {
  std::atomic<int> handled{0};
  Handler h = [&](Request& req, Response& resp) {
    ++handled;
    if (IsWebSocketUpgrade(req)) {
      auto ws = AcceptWebSocket(req, resp);
      return;
    }
    resp.Text(200, "ran");
  };
  {
    // The lookup as injected: asked for every connection with both of its ends, not cached.
    std::atomic<uid_t> owner = ::geteuid() + 1;
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> asked;
    ServerOptions opts;
    opts.loopback_peer_uid = [&](std::string_view local,
                                 std::string_view remote) -> base::Result<uid_t> {
      std::lock_guard lock(mu);
      asked.emplace_back(local, remote);
      return owner.load();
    };
    auto server = Serve(h, opts);
    RawConn c(server->Port());
    ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc"));
    std::string r = c.ReadResponse();
    EXPECT_EQ(testing::StatusOf(r), 403) << r;
    EXPECT_TRUE(c.PeerClosed());
    RawConn up(server->Port());
    ASSERT_TRUE(up.Send(GetTarget("/ws",
                                  "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                  "Sec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")));
    EXPECT_EQ(testing::StatusOf(up.ReadResponse()), 403);
    EXPECT_EQ(handled.load(), 0);
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_EQ(asked[0].first, "127.0.0.1:" + std::to_string(server->Port()));
      EXPECT_TRUE(asked[0].second.starts_with("127.0.0.1:"));
      EXPECT_NE(asked[0].second, asked[1].second);
    }
    // Root and the owner pass; a failed lookup does not.
    for (uid_t uid : {uid_t{0}, ::geteuid()}) {
      owner = uid;
      RawConn ok(server->Port());
      ok.Send(GetTarget("/x"));
      EXPECT_EQ(testing::BodyOf(ok.ReadResponse()), "ran");
    }
    EXPECT_EQ(handled.exchange(0), 2);
  }
  {
    ServerOptions opts;
    opts.loopback_peer_uid = [](std::string_view, std::string_view) -> base::Result<uid_t> {
      return base::Unexpected(base::NewError("no answer"));
    };
    auto server = Serve(h, opts);
    RawConn c(server->Port());
    c.Send(GetTarget("/x"));
    EXPECT_EQ(testing::StatusOf(c.ReadResponse()), 403);
    EXPECT_EQ(handled.load(), 0);
  }
  // The kernel's answer for real clients: curl run as nobody, and as this process's user.
  if (!testutil::CanRunAsOtherUser()) GTEST_SKIP() << "a client of another user needs root";
  ServerOptions opts;
  opts.loopback_peer_uid = platform::LoopbackPeerUid;
  auto server = Serve(h, opts);
  std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/x";
  const std::string args = "-w ' %{http_code}' " + url;
  EXPECT_EQ(testutil::CurlAs("65534", args), "403 Forbidden 403");
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(testutil::CurlAs("", args), "ran 200");
  EXPECT_EQ(handled.load(), 1);
}

TEST(HttpServer, CloseFreesTheServer) {
  // Servers started and closed from several threads at once: each must free its state (here
  // seen through its handler), whatever its I/O threads were doing when Close stopped them.
  std::atomic<int> kept{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&kept] {
        for (int i = 0; i < 40; ++i) {
          auto sentinel = std::make_shared<int>(0);
          std::weak_ptr<int> watch = sentinel;
          auto s = HttpServer::Listen("127.0.0.1:0", {.io_threads = 2});
          if (s && (*s)->Start([sentinel](Request&, Response& resp) { resp.Text(200, "x"); })) {
            sentinel.reset();
            s->reset();
          }
          if (!watch.expired()) ++kept;
        }
      });
    }
  }
  EXPECT_EQ(kept.load(), 0);
}

}  // namespace
}  // namespace velnor::net
