// What the load-test servers share: the HTTP API over an application context, served on an
// address until SIGINT or SIGTERM, with the address and a few lines for the load script printed
// on standard output once it listens.
#pragma once

#include <signal.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

#include "lib/net/router.h"
#include "lib/net/server.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http_handler.h"

namespace velnor::bench {

// Blocks the stop signals in this thread (and the threads it starts), so that
// ServeUntilStopped can wait for them. Call first.
inline sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Serves the routes over app; prints the address, then each line. 1 when it cannot listen.
inline int ServeUntilStopped(const char* name, const sigset_t& signals, api::AppContext& app,
                             const std::string& addr, std::initializer_list<std::string> lines) {
  api::HTTPHandler handler;
  handler.app_context = &app;
  std::unique_ptr<net::Router> router = handler.Routes();
  auto server = net::HttpServer::Listen(addr, {});
  if (!server) {
    std::fprintf(stderr, "%s: %s\n", name, server.error().Message().c_str());
    return 1;
  }
  if (auto st = (*server)->Start(router->AsHandler(), router->NeverBlocksTest()); !st) return 1;
  std::printf("%s\n", (*server)->Addr().c_str());
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (void)(*server)->Shutdown(base::Background());
  (*server)->Close();
  return 0;
}

}  // namespace velnor::bench
