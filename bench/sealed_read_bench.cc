// A sealed raw read against a plain one, in one run: GET /api/file?raw=1 of a 100 MiB file
// through the file route, once from a server whose routes have no encryption (the file goes
// out by sendfile) and once, with a request proof, from a server over the same application
// whose routes have an encryption session (the file goes out sealed in the chunked cipher
// form). Runs alternate between the two, one request at a time on a kept-alive connection from
// a client in this process that reads every byte; medians of the time to the last byte, the
// ratio sealed / plain (goal: at most 3), and the service's CPU per read (the process's less the
// client's). The first sealed read is opened and compared with the file. The allocator is set
// as the velnor executable sets it.
//   sealed_read_bench [runs]      runs per side (default 9)
//   SEALED_READ_MB=n              the file's size (default 100 MiB)
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/http_bench_server.h"
#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/time.h"
#include "server/internal/e2ee/chunks.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"

namespace velnor {
namespace {

constexpr char kClientID[] = "bench-browser";
constexpr char kTarget[] = "/api/file?root=proj&path=big.bin&raw=1";

double CPUSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One kept-alive connection that sends GETs and reads each whole answer.
class Client {
 public:
  static std::unique_ptr<Client> Connect(const std::string& addr) {
    const size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<Client>(new Client(fd));
  }
  ~Client() { ::close(fd_); }

  // The status and the body's length; each piece of the body goes to take when it is set.
  struct Answer {
    int status = 0;
    uint64_t length = 0;
  };
  std::optional<Answer> Get(const std::string& head_lines,
                            const std::function<void(std::string_view)>& take = {}) {
    const std::string req =
        std::string("GET ") + kTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + head_lines + "\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return std::nullopt;
    }
    std::string head;
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n <= 0) return std::nullopt;
      head.append(buf_.data(), static_cast<size_t>(n));
    }
    Answer a;
    a.status = std::atoi(head.c_str() + 9);
    const size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return std::nullopt;
    a.length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
    std::string_view early = std::string_view(head).substr(end + 4);
    uint64_t got = early.size();
    if (take && !early.empty()) take(early);
    while (got < a.length) {
      const ssize_t n =
          ::recv(fd_, buf_.data(), std::min<uint64_t>(buf_.size(), a.length - got), 0);
      if (n <= 0) return std::nullopt;
      if (take) take(std::string_view(buf_.data(), static_cast<size_t>(n)));
      got += static_cast<uint64_t>(n);
    }
    return a;
  }

 private:
  explicit Client(int fd) : fd_(fd), buf_(1 << 20, '\0') {}
  int fd_;
  std::string buf_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Run(int runs) {
  // As cli/cmd/main.cc has it.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  const char* mb = std::getenv("SEALED_READ_MB");
  const uint64_t size = (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 100) << 20;

  std::string file;
  auto scratch = bench::ScratchApp::Make("velnor-sealed-read-", [&](const std::string& proj) {
    const std::string piece = base::RandomBytes(1 << 20);
    if (!base::WriteFile(proj + "/big.bin", "")) return false;
    for (uint64_t at = 0; at < size; at += piece.size()) {
      if (!base::AppendFile(proj + "/big.bin", piece)) return false;
    }
    file = proj + "/big.bin";
    return true;
  });
  if (!scratch) return 1;
  const std::string key = base::RandomBytes(e2ee::kSessionKeySize);
  e2ee::Manager manager(e2ee::Config{.enabled = true, .node_id = "node", .pairing_secret = "s"});
  if (!manager.OpenSessionForClient(kClientID, key)) return 1;

  api::APIRoutes plain_routes({.app = scratch->app.get()});
  api::APIRoutes sealed_routes({.app = scratch->app.get(), .e2ee = &manager});
  std::unique_ptr<net::Router> plain_router = plain_routes.Router();
  std::unique_ptr<net::Router> sealed_router = sealed_routes.Router();
  auto plain = net::HttpServer::Listen("127.0.0.1:0", {});
  auto sealed = net::HttpServer::Listen("127.0.0.1:0", {});
  if (!plain || !sealed ||
      !(*plain)->Start(plain_router->AsHandler(), plain_router->NeverBlocksTest()) ||
      !(*sealed)->Start(sealed_router->AsHandler(), sealed_router->NeverBlocksTest())) {
    std::fprintf(stderr, "sealed_read_bench: cannot serve\n");
    return 1;
  }
  auto plain_client = Client::Connect((*plain)->Addr());
  auto sealed_client = Client::Connect((*sealed)->Addr());
  if (!plain_client || !sealed_client) return 1;
  auto proof_headers = [&] {
    const std::string ts = base::Time::Now().Format();
    return std::string("X-Velnor-E2EE: 1\r\nX-Velnor-Client-ID: ") + kClientID +
           "\r\nX-Velnor-TS: " + ts +
           "\r\nX-Velnor-Proof: " + e2ee::BuildRequestProof(key, "GET", kTarget, ts, kClientID) +
           "\r\n";
  };

  // The sealed form opens to the file.
  {
    e2ee::ChunkDecoder dec(key);
    std::string opened;
    base::Status st;
    auto a = sealed_client->Get(proof_headers(), [&](std::string_view piece) {
      if (st) st = dec.Write(piece, &opened);
    });
    if (st) st = dec.Finish();
    auto want = base::ReadFile(file);
    if (!a || a->status != 200 || !st || !want || opened != *want) {
      std::fprintf(stderr, "sealed_read_bench: the sealed read does not open to the file%s\n",
                   st ? "" : (": " + st.error().Message()).c_str());
      return 1;
    }
  }

  std::vector<double> plain_s, sealed_s, plain_cpu, sealed_cpu;
  uint64_t plain_bytes = 0, sealed_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    for (bool seal : {false, true}) {
      const std::string headers = seal ? proof_headers() : std::string();
      Client& c = seal ? *sealed_client : *plain_client;
      const double cpu0 = CPUSeconds(RUSAGE_SELF), mine0 = CPUSeconds(RUSAGE_THREAD);
      const auto t0 = std::chrono::steady_clock::now();
      auto a = c.Get(headers);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double service = (CPUSeconds(RUSAGE_SELF) - cpu0) - (CPUSeconds(RUSAGE_THREAD) - mine0);
      if (!a || a->status != 200) {
        std::fprintf(stderr, "sealed_read_bench: %s read failed\n", seal ? "sealed" : "plain");
        return 1;
      }
      (seal ? sealed_s : plain_s).push_back(s);
      (seal ? sealed_cpu : plain_cpu).push_back(service);
      (seal ? sealed_bytes : plain_bytes) = a->length;
    }
  }
  const double p = Median(plain_s), q = Median(sealed_s);
  std::printf("file %llu MiB, %d runs each, load %.1f\n",
              static_cast<unsigned long long>(size >> 20), runs, [] {
                double l[1] = {0};
                return getloadavg(l, 1) == 1 ? l[0] : 0.0;
              }());
  std::printf("plain  raw read: %8.1f ms  (%llu bytes, service CPU %6.1f ms)\n", p * 1e3,
              static_cast<unsigned long long>(plain_bytes), Median(plain_cpu) * 1e3);
  std::printf("sealed raw read: %8.1f ms  (%llu bytes, service CPU %6.1f ms)\n", q * 1e3,
              static_cast<unsigned long long>(sealed_bytes), Median(sealed_cpu) * 1e3);
  std::printf("sealed / plain:  %8.2fx  (goal: at most 3x)\n", q / p);
  (void)(*plain)->Shutdown(base::Background());
  (void)(*sealed)->Shutdown(base::Background());
  (*plain)->Close();
  (*sealed)->Close();
  return 0;
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) { return velnor::Run(argc > 1 ? std::atoi(argv[1]) : 9); }
