// The HTTP request reader: the input is sent as is to a server on 127.0.0.1 on a connection of
// its own, whose answer is read until the server ends it. The server must then still answer a
// plain request on a new connection.
#include <memory>
#include <string>

#include "fuzz/driver.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"

namespace velnor::fuzz {

namespace {

// One server for the whole run: a handler that reads the body and tells its size, and /health
// answered on the I/O thread.
net::HttpServer& Server() {
  static const std::unique_ptr<net::HttpServer> server = [] {
    base::Result<std::unique_ptr<net::HttpServer>> s =
        net::HttpServer::Listen("127.0.0.1:0", {.io_threads = 2});
    Require(s.has_value(), "the server listens");
    auto handler = [](net::Request& req, net::Response& resp) {
      if (req.path() == "/health") return resp.Text(200, "ok");
      base::Result<std::string> body = req.ReadAll();
      if (!body) return resp.Text(413, body.error().Message());
      resp.Text(200, std::to_string(body->size()) + " bytes to " + req.method() + " " + req.path());
    };
    auto never_blocks = [](const net::Request& req) { return req.path() == "/health"; };
    Require((*s)->Start(handler, never_blocks).has_value(), "the server starts");
    return std::move(*s);
  }();
  return *server;
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const int port = Server().Port();
  {
    net::testing::RawConn conn(port);
    Require(conn.ok(), "a connection to the server");
    if (conn.Send(AsText(data, size))) conn.ShutdownWrite();
    (void)conn.ReadToEnd();
  }
  net::testing::RawConn probe(port);
  Require(probe.ok() && probe.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
          "the server takes a new connection");
  Require(net::testing::StatusOf(probe.ReadResponse()) == 200, "the server still answers");
  return 0;
}

}  // namespace velnor::fuzz
