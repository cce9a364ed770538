// GET /api/dirs while a crowd reads one long session right after a start: a session of 30 MB
// (in replies of prose, 2 MiB each by default) is stored, then each run makes a new application
// context over it (nothing cached, as after a start) and a server with the service's own options
// and admission, and N readers (default 300) ask for the session at once, each on a connection of
// its own, while a prober asks GET /api/dirs on a new connection after each answer until every
// reader has its answer. Printed per run: the time until the last reader has the whole session, the
// readers' answers by status, and /api/dirs' answers by status with their latency (median,
// 99th percentile, largest). Runs alternate between the routes as served (readers of a session
// being loaded wait for the one load at a gate) and the same routes without their gates (each
// reader waits for the load on a handler thread of its own), in one process. Exits 1 when a
// reader of the gated routes got anything but the whole session or /api/dirs failed there.
//   session_first_load_bench [runs]   runs per side (default 3)
//   FIRST_LOAD_MB=n                   the session's size (default 30)
//   FIRST_LOAD_READERS=n              readers (default 300)
//   FIRST_LOAD_REPLY_KB=n             each reply's size (default 2048: long replies, which stay
//                                     in the log and go out from it; below 1024 they are held
//                                     and every answer is built whole in memory)
//   FIRST_LOAD_GATED_ONLY=1           no runs without the gates (each of whose readers builds
//                                     its answer at once: memory of readers times the session)
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_bench_server.h"
#include "server/internal/session/manager.h"

namespace velnor {
namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One answer on fd to the GET of target sent before: its status (0 when the connection broke
// first) and its body's length.
struct Answer {
  int status = 0;
  uint64_t length = 0;
};
Answer ReadAnswer(int fd) {
  std::string buf(1 << 20, '\0');
  std::string head;
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return {};
    head.append(buf.data(), static_cast<size_t>(n));
  }
  Answer a{.status = std::atoi(head.c_str() + 9)};
  const size_t cl = head.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return {};
  a.length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
  uint64_t got = head.size() - end - 4;
  while (got < a.length) {
    const ssize_t n = ::recv(fd, buf.data(), std::min<uint64_t>(buf.size(), a.length - got), 0);
    if (n <= 0) return {.status = 0};
    got += static_cast<uint64_t>(n);
  }
  return a;
}

bool SendGet(int fd, const std::string& target) {
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string ByStatus(const std::map<int, int>& counts) {
  std::string out;
  for (const auto& [status, n] : counts) {
    out += (out.empty() ? "" : " ") + std::to_string(status) + ":" + std::to_string(n);
  }
  return out;
}

struct RunResult {
  bool ok = true;  // every reader had the whole session and every /api/dirs was 200
  uint64_t length = 0;
};

// One run over a new context; gated: the routes' gates are in force.
RunResult RunOnce(bench::ScratchApp& scratch, bool gated, size_t readers, uint64_t want_length) {
  RunResult result;
  api::AppServices services;
  services.dirs = &scratch.dirs;
  api::AppContext app(scratch.env, services);
  api::APIRoutes routes({.app = &app});
  std::unique_ptr<net::Router> router = routes.Router();
  int port = 0;
  std::unique_ptr<net::HttpServer> server = bench::ListenLow(20600, &port);
  if (!server) return {.ok = false};
  net::AdmissionTest admit = routes.AdmissionTest({}, router->RouteAdmissionTest());
  if (!gated) {
    admit = [admit](const net::Request& req) {
      net::Admission a = admit(req);
      a.wait = nullptr;
      return a;
    };
  }
  if (!server->Start(router->AsHandler(), router->NeverBlocksTest(), admit)) return {.ok = false};

  std::vector<int> fds(readers, -1);
  for (int& fd : fds) fd = Connect(port);
  std::atomic<bool> readers_done{false};
  std::map<int, int> dirs_status;
  std::vector<double> dirs_ms;
  // When /api/dirs was first and last answered otherwise than 200 (ms after the readers asked).
  double failed_from = -1, failed_to = -1;
  const auto start = Clock::now();
  std::jthread prober([&] {
    while (!readers_done) {
      const auto asked = Clock::now();
      const int fd = Connect(port);
      const Answer a = fd >= 0 && SendGet(fd, "/api/dirs") ? ReadAnswer(fd) : Answer{};
      if (fd >= 0) ::close(fd);
      dirs_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      ++dirs_status[a.status];
      if (a.status != 200) {
        failed_to = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (failed_from < 0) failed_from = failed_to;
      }
    }
  });
  for (int fd : fds) {
    if (fd >= 0) (void)SendGet(fd, "/api/sessions/long?root=proj");
  }
  std::map<int, int> reader_status;
  std::vector<Answer> answers(readers);
  {
    std::vector<std::jthread> reading;
    for (size_t i = 0; i < readers; ++i) {
      reading.emplace_back([&, i] { answers[i] = fds[i] >= 0 ? ReadAnswer(fds[i]) : Answer{}; });
    }
  }
  const double all_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  readers_done = true;
  prober.join();
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  for (const Answer& a : answers) {
    ++reader_status[a.status];
    if (a.status == 200) result.length = a.length;
    if (a.status != 200 || (want_length != 0 && a.length != want_length)) result.ok = false;
  }
  if (dirs_status.size() != 1 || !dirs_status.contains(200)) result.ok = false;
  char failed[80] = "";
  if (failed_from >= 0) {
    std::snprintf(failed, sizeof failed, "  (not 200 from %.0f to %.0f ms)", failed_from,
                  failed_to);
  }
  std::printf(
      "%-9s readers %zu: all answered in %7.0f ms  readers by status %-12s  /api/dirs %4zu "
      "asked, by status %-14s median %6.1f ms  p99 %7.1f ms  max %7.1f ms%s\n",
      gated ? "gated" : "no gates", readers, all_ms, ByStatus(reader_status).c_str(),
      dirs_ms.size(), ByStatus(dirs_status).c_str(), Percentile(dirs_ms, 0.5),
      Percentile(dirs_ms, 0.99), Percentile(dirs_ms, 1.0), failed);
  std::fflush(stdout);
  server->Close();
  return result;
}

int Run(int runs) {
  // As cli/cmd/main.cc has it.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  const char* mb = std::getenv("FIRST_LOAD_MB");
  const uint64_t size = (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 30) << 20;
  const char* n = std::getenv("FIRST_LOAD_READERS");
  const size_t readers = n != nullptr ? std::strtoull(n, nullptr, 10) : 300;
  const char* kb = std::getenv("FIRST_LOAD_REPLY_KB");
  const uint64_t reply_kb = kb != nullptr ? std::strtoull(kb, nullptr, 10) : 2048;

  auto scratch = bench::ScratchApp::Make("velnor-first-load-");
  if (!scratch) return 1;
  {
    auto store = scratch->app->GetSessionManager("proj");
    if (!store) return 1;
    if (!(*store)->Create(base::Background(), {.key = "long", .type = "chat"})) return 1;
    // Prose with what JSON escapes and multi-byte characters, as replies hold.
    std::string piece;
    while (piece.size() < reply_kb << 10) {
      piece += "The \"reply\" goes on\tline by line, with naïve 中文 text and a path C:\\x.\n";
    }
    std::vector<session::TimedExchangeInput> batch;
    for (uint64_t at = 0; at < size; at += piece.size()) {
      batch.push_back(
          {.in = {
               .role = batch.size() % 2 ? "agent" : "user", .content = piece, .agent = "claude"}});
    }
    if (!(*store)->AddExchangesForAgentAt(base::Background(), "long", batch)) return 1;
  }
  // Its first load, timed alone, on a store of its own.
  {
    auto root = scratch->app->GetRoot("proj");
    if (!root) return 1;
    auto store = session::NewManager(*root, scratch->env);
    const auto start = Clock::now();
    if (!store->Get(base::Background(), "long")) return 1;
    std::printf("session of %llu MB: first load alone %.0f ms\n",
                static_cast<unsigned long long>(size >> 20),
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  bool ok = true;
  uint64_t length = 0;
  for (int i = 0; i < runs; ++i) {
    RunResult gated = RunOnce(*scratch, true, readers, length);
    ok = ok && gated.ok;
    if (length == 0) length = gated.length;
    if (std::getenv("FIRST_LOAD_GATED_ONLY") == nullptr) (void)RunOnce(*scratch, false, readers, 0);
  }
  if (!ok) std::fprintf(stderr, "session_first_load_bench: a gated run failed\n");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  return velnor::Run(runs > 0 ? runs : 3);
}
