// GET /api/tree of a directory of 10,000 and one of 100,000 entries against `find -printf` of the
// same directory (its kind, size, time and path per entry), alternating in the same run, with the
// medians and their ratio; then 64 clients asking for the 10,000-entry tree at once, and the
// resident memory of the process at its peak and once they are answered.
//   tree_bench [runs (default 7)]
// serves the file routes itself on 127.0.0.1 (a port below 32768) over a scratch root;
//   tree_bench runs --against 127.0.0.1:PORT ROOTDIR PID
// times another server of the same routes whose root "proj" is ROOTDIR (bench/http_files_server,
// whose directory "many" holds 10,000 entries; "many100k" is made when missing), and reads the
// resident memory of its process PID.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_bench_server.h"
#include "lib/base/files.h"
#include "lib/net/server.h"

extern char** environ;

namespace velnor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSmall = 10000;
constexpr int kLarge = 100000;
constexpr int kConcurrent = 64;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024;
  }
  return 0;
}

bool FillDir(const std::string& dir, int n) {
  if (!base::MkdirAll(dir)) return false;
  for (int i = 0; i < n; ++i) {
    if (!base::WriteFile(dir + "/file-" + std::to_string(i) + ".txt", "x")) return false;
  }
  return true;
}

// One GET over a new connection ("Connection: close"); the body's size, or -1 unless the
// answer is 200.
long Get(const std::string& host, int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string head;
  long total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    if (head.size() < 16) head.append(buf, std::min<size_t>(static_cast<size_t>(n), 16));
    total += n;
  }
  ::close(fd);
  if (head.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return total;
}

// find DIR -mindepth 1 -maxdepth 1 -printf ..., its output read through a pipe; the bytes read.
long Find(const std::string& dir) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  const char* argv[] = {"find", dir.c_str(), "-mindepth",       "1",    "-maxdepth",
                        "1",    "-printf",   "%y %s %T@ %p\\n", nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "find", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return -1;
  }
  long total = 0;
  char buf[65536];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof(buf))) > 0;) total += n;
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? total : -1;
}

struct Target {
  std::string host;
  int port = 0;
  std::string root_dir;  // the root "proj" on disk
  pid_t pid = 0;         // the serving process
};

int Measure(const Target& t, int runs) {
  struct Tree {
    std::string dir;
    int entries;
  };
  for (const Tree& tree : {Tree{"many", kSmall}, Tree{"many100k", kLarge}}) {
    const std::string abs = t.root_dir + "/" + tree.dir;
    const std::string target = "/api/tree?root=proj&dir=" + tree.dir;
    if (Get(t.host, t.port, target) < 0 || Find(abs) < 0) {  // warm the caches
      fprintf(stderr, "tree_bench: GET %s or find %s failed\n", target.c_str(), abs.c_str());
      return 1;
    }
    std::vector<double> finds, trees;
    long body = 0;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      if (Find(abs) < 0) return 1;
      auto t1 = Clock::now();
      body = Get(t.host, t.port, target);
      auto t2 = Clock::now();
      if (body < 0) return 1;
      finds.push_back(Ms(t1 - t0));
      trees.push_back(Ms(t2 - t1));
    }
    printf(
        "tree of %d entries: GET /api/tree %.1f ms (%ld bytes), find -printf %.1f ms: %.2fx "
        "find (goal: at most 1.3x); medians of %d alternating runs\n",
        tree.entries, Median(trees), body, Median(finds), Median(trees) / Median(finds), runs);
    fflush(stdout);
  }

  const double before = StatusMiB(t.pid, "VmRSS");
  std::atomic<int> failed = 0;
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kConcurrent; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 2; ++i) {
        if (Get(t.host, t.port, "/api/tree?root=proj&dir=many") < 0) ++failed;
      }
    });
  }
  for (auto& c : clients) c.join();
  const double took = Ms(Clock::now() - t0);
  const double peak = StatusMiB(t.pid, "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double after = StatusMiB(t.pid, "VmRSS");
  printf(
      "%d clients x 2 trees of %d entries at once: %.0f ms, %d failed; resident memory %.1f "
      "MiB before, peak %.1f MiB, %.1f MiB a second after (goal: under 100 MiB)\n",
      kConcurrent, kSmall, took, failed.load(), before, peak, after);
  return failed == 0 ? 0 : 1;
}

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
  if (argc > 5 && std::string(argv[2]) == "--against") {
    Target t;
    std::string addr = argv[3];
    t.host = addr.substr(0, addr.rfind(':'));
    t.port = atoi(addr.c_str() + addr.rfind(':') + 1);
    t.root_dir = argv[4];
    t.pid = static_cast<pid_t>(atoi(argv[5]));
    if (!base::Stat(t.root_dir + "/many100k") && !FillDir(t.root_dir + "/many100k", kLarge)) {
      return 1;
    }
    return Measure(t, runs);
  }

  auto scratch = bench::ScratchApp::Make("velnor-tree-bench-", [](const std::string& proj) {
    return FillDir(proj + "/many", kSmall) && FillDir(proj + "/many100k", kLarge);
  });
  if (!scratch) return 1;
  api::APIRoutes handler({.app = scratch->app.get()});
  std::unique_ptr<net::Router> router = handler.Router();
  Target t{.host = "127.0.0.1", .root_dir = scratch->proj, .pid = getpid()};
  auto server = bench::ListenLow(20000 + getpid() % 8000, &t.port);
  if (!server || !server->Start(router->AsHandler(), router->NeverBlocksTest())) {
    fprintf(stderr, "tree_bench: cannot listen\n");
    return 1;
  }
  const int rc = Measure(t, runs);
  (void)server->Shutdown(base::Background());
  server->Close();
  return rc;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 256 << 10);  // as the service's main sets it (cli/cmd/main.cc)
  return velnor::Main(argc, argv);
}
