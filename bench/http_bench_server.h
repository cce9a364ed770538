// What the load-test servers share: the HTTP API over an application context, served on an
// address until SIGINT or SIGTERM, with the address and a few lines for the load script printed
// on standard output once it listens.
#pragma once

#include <signal.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/fs/registry.h"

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

// A scratch state directory with one managed root "proj" and the application context over it;
// everything is removed with it.
struct ScratchApp {
  base::TempDir tmp;
  std::string top, proj;
  config::Environment env;
  fs::Registry dirs;
  std::unique_ptr<api::AppContext> app;

  // fill puts the root's files in place before the root is registered; services adds services
  // of the caller's (which must outlive the context) before the context is made. nullptr when
  // anything fails.
  static std::unique_ptr<ScratchApp> Make(
      std::string_view prefix, const std::function<bool(const std::string& proj)>& fill = {},
      const std::function<bool(ScratchApp&, api::AppServices&)>& services = {}) {
    auto tmp = base::TempDir::Create(prefix);
    if (!tmp) return nullptr;
    auto top = base::paths::EvalSymlinks(tmp->path());
    if (!top) return nullptr;
    auto s = std::unique_ptr<ScratchApp>(new ScratchApp(std::move(*tmp), *top));
    for (const auto& d : {s->proj, s->top + "/state", s->top + "/home"}) {
      if (!base::MkdirAll(d)) return nullptr;
    }
    if (fill && !fill(s->proj)) return nullptr;
    if (!s->dirs.UpsertWithMetaLocation(s->proj, "project").status) return nullptr;
    api::AppServices with;
    with.dirs = &s->dirs;
    if (services && !services(*s, with)) return nullptr;
    s->app = std::make_unique<api::AppContext>(s->env, with);
    return s;
  }

 private:
  ScratchApp(base::TempDir t, std::string top_dir)
      : tmp(std::move(t)),
        top(std::move(top_dir)),
        proj(top + "/proj"),
        env(top + "/state", top + "/home"),
        dirs(top + "/state/registry.json", top + "/home") {}
};

// Listens on 127.0.0.1 at the first free port from `from` on (benchmarks keep below 32768,
// out of the range the system hands out); null when 200 ports are taken.
inline std::unique_ptr<net::HttpServer> ListenLow(int from, int* port) {
  for (int p = from, tries = 0; tries < 200; ++p, ++tries) {
    auto s = net::HttpServer::Listen("127.0.0.1:" + std::to_string(p), {});
    if (s) {
      *port = p;
      return std::move(*s);
    }
  }
  return nullptr;
}

// Serves the routes over app; prints the address, then each line. 1 when it cannot listen.
inline int ServeUntilStopped(const char* name, const sigset_t& signals, api::AppContext& app,
                             const std::string& addr, std::initializer_list<std::string> lines) {
  api::APIRoutes handler({.app = &app});
  std::unique_ptr<net::Router> router = handler.Router();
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
