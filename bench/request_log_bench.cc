// The request log's share of a GET /health: the same routes served with and without the log
// layer (its lines going to a file, as the service's standard error does), driven by wrk in
// alternating rounds; the CPU time of this process per request in each, and their difference
// as a share of the logged request. The service cannot run without its request log, so this
// serves the service's routes and layers in a process of its own, with the service's allocator
// settings.
//   request_log_bench [rounds (default 3)] [seconds per round (default 3)]
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/http_bench_server.h"
#include "lib/net/server.h"
#include "server/internal/api/http/middleware.h"

namespace velnor {
namespace {

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs wrk against the URL; the requests it completed (0 when it could not run, or when an
// answer was not 2xx or 3xx: the figures would be those of the failures).
long Wrk(const std::string& url, int seconds) {
  const std::string cmd = "wrk -t2 -c64 -d" + std::to_string(seconds) + "s " + url + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  long requests = 0, failed = 0;
  char line[512];
  while (fgets(line, sizeof(line), p) != nullptr) {
    long n = 0;
    if (sscanf(line, " %ld requests in", &n) == 1) requests = n;
    if (sscanf(line, " Non-2xx or 3xx responses: %ld", &n) == 1) failed = n;
  }
  pclose(p);
  if (failed > 0) {
    fprintf(stderr, "request_log_bench: %ld of %ld answers of %s were not 2xx or 3xx\n", failed,
            requests, url.c_str());
    return 0;
  }
  return requests;
}

int Main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 256 << 10);  // as the service's main sets it (cli/cmd/main.cc)
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  const int seconds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  if (system("command -v wrk >/dev/null") != 0) {
    fprintf(stderr, "request_log_bench: wrk is not installed\n");
    return 1;
  }
  auto scratch = bench::ScratchApp::Make("velnor-request-log-");
  if (!scratch) return 1;
  // The log lines go to a file, as the background service's do.
  const std::string log_path = scratch->top + "/velnor.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0 || ::dup2(log_fd, 2) < 0) return 1;

  api::APIRoutes handler({.app = scratch->app.get()});
  std::unique_ptr<net::Router> router = handler.Router();
  net::Handler plain = api::CORSMiddleware()(router->AsHandler());
  net::Handler logged = api::LoggingMiddleware()(api::CORSMiddleware()(router->AsHandler()));
  int port_on = 0, port_off = 0;
  auto on = bench::ListenLow(21000 + getpid() % 4000, &port_on);
  auto off = bench::ListenLow(port_on + 1, &port_off);
  if (!on || !off || !on->Start(logged, router->NeverBlocksTest()) ||
      !off->Start(plain, router->NeverBlocksTest())) {
    fprintf(stdout, "request_log_bench: cannot listen\n");
    return 1;
  }
  const std::string url_on = "http://127.0.0.1:" + std::to_string(port_on) + "/health";
  const std::string url_off = "http://127.0.0.1:" + std::to_string(port_off) + "/health";
  (void)Wrk(url_on, 1);  // warm both
  (void)Wrk(url_off, 1);

  std::vector<double> us_on, us_off, rate_on, rate_off, share;
  for (int r = 0; r < rounds; ++r) {
    double c0 = CPUSeconds();
    const long n_on = Wrk(url_on, seconds);
    double c1 = CPUSeconds();
    const long n_off = Wrk(url_off, seconds);
    double c2 = CPUSeconds();
    if (n_on == 0 || n_off == 0) return 1;
    us_on.push_back((c1 - c0) * 1e6 / static_cast<double>(n_on));
    us_off.push_back((c2 - c1) * 1e6 / static_cast<double>(n_off));
    rate_on.push_back(static_cast<double>(n_on) / seconds);
    rate_off.push_back(static_cast<double>(n_off) / seconds);
    share.push_back(1 - us_off.back() / us_on.back());
    printf(
        "round %d: with the log %.0f requests/s, %.2f us CPU each; without %.0f requests/s, "
        "%.2f us each: the log %.1f%%\n",
        r + 1, rate_on.back(), us_on.back(), rate_off.back(), us_off.back(), share.back() * 100);
    fflush(stdout);
  }
  printf(
      "GET /health, medians of %d rounds (wrk -t2 -c64, %d s): with the request log %.0f/s "
      "at %.2f us CPU per request, without %.0f/s at %.2f us: the log's share %.1f%% (goal: "
      "under 5%%)\n",
      rounds, seconds, Median(rate_on), Median(us_on), Median(rate_off), Median(us_off),
      Median(share) * 100);
  (void)on->Shutdown(base::Background());
  (void)off->Shutdown(base::Background());
  on->Close();
  off->Close();
  return 0;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) { return velnor::Main(argc, argv); }
