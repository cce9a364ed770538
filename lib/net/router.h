// Request routing: method routes with path parameters ("/api/tasks/{id}"), literal segments
// taking precedence over parameters, a not-found handler, 405 answers listing the allowed
// methods, per-route body limits, and middleware layers around the whole router.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/net/http.h"

namespace velnor::net {

// The path parameters a route matched, by name, as Request::PathParams gives them.
using RouteParams = std::vector<std::pair<std::string, std::string>>;

struct RouteOptions {
  // Body limit of the route's requests; unset keeps the server's default.
  std::optional<uint64_t> max_body_bytes;
  // The handler answers from memory at once: it never waits (no disk, database, process,
  // network or long-held lock), reads no body and takes no connection over. The server may
  // then run it on the I/O thread that read the request, saving the hand-over to a handler
  // thread. A request that carries a body still goes to a handler thread.
  bool never_blocks = false;
  // Time allowed for the route's whole request body (see Admission::body_timeout).
  std::optional<std::chrono::milliseconds> body_timeout;
  // The gate a request of the route waits at before its handler runs (see Admission::wait),
  // asked from the request's head and its path parameters on an I/O thread: it must never wait.
  // Null, or a null gate: none.
  std::function<Gate(const Request& req, const RouteParams& params)> gate;
};

struct LayerOptions {
  // The layer never waits (see RouteOptions::never_blocks); a route runs on the I/O thread
  // only when every layer around it is marked so.
  bool never_blocks = false;
};

// Built before serving, then only read (safe for concurrent requests).
//
// Matching: the pattern matches the whole path, a trailing slash making a different path; a
// "{name}" segment matches one non-empty segment. A literal segment wins over a parameter, but
// when the literal route lacks the method, the parameter routes are tried. Requests whose
// escaped path differs from the default escaping of the decoded path (such as "%2F") are
// matched on the escaped path, and parameters keep that form.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              RouteOptions opts = {});
  void Get(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("GET", p, std::move(h), o);
  }
  void Post(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("POST", p, std::move(h), o);
  }
  void Put(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("PUT", p, std::move(h), o);
  }
  void Patch(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("PATCH", p, std::move(h), o);
  }
  void Delete(std::string_view p, Handler h, RouteOptions o = {}) {
    Handle("DELETE", p, std::move(h), o);
  }

  // Answers paths that no route matches; default: NotFound (plain text, with a newline).
  void NotFound(Handler handler);
  // Wraps the whole router (routes, not-found and 405 answers); the first layer added is the
  // outermost. Add layers before serving.
  void Use(Middleware layer, LayerOptions opts = {});

  // Routes one request (through the layers).
  void Serve(Request& req, Response& resp) const;
  // The router as a handler; the handler keeps the routes alive.
  Handler AsHandler() const;
  // True when the request would reach a route marked never_blocks through layers that are all
  // marked so; false for unmatched paths and 405 answers.
  bool NeverBlocks(const Request& req) const;
  // NeverBlocks as the server's test (HttpServer::Start); it keeps the routes alive.
  RequestTest NeverBlocksTest() const;
  // For the server (HttpServer::Start): how the matched route's body is read, its body limit
  // and time (RouteOptions); nothing is refused. It keeps the routes alive.
  AdmissionTest RouteAdmissionTest() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The outer request multiplexer: a few handlers by path, such as the WebSocket endpoint "/ws"
// beside the router at "/". A pattern ending in "/" takes every path under it, any other pattern
// its exact path only; the longest pattern that matches wins. Paths that match nothing get
// NotFound. Built before serving, then only read.
class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  // never_blocks tells, for requests that reach this handler, whether they may run on the
  // I/O thread (see HttpServer::Start); none means never.
  // admit, for requests that reach this handler, is what HttpServer::Start's admission test
  // answers for them.
  void Handle(std::string_view pattern, Handler handler, RequestTest never_blocks = nullptr,
              AdmissionTest admit = nullptr);
  void Serve(Request& req, Response& resp) const;
  // The mux as a handler and its never-blocks test; both keep the entries alive.
  Handler AsHandler() const;
  RequestTest NeverBlocksTest() const;
  AdmissionTest RouteAdmissionTest() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velnor::net
