#include "testing/testutil/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <random>
#include <string>

namespace velnor::testutil {

namespace {

// The first port the system hands out to sockets bound to port 0 and to outgoing connections.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) return 32768;
  return low;
}

// Binds 127.0.0.1:port (0: a port the system picks) and closes the socket again; the port
// bound, or 0 when it is taken.
int BindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    bound = ntohs(a.sin_port);
  }
  ::close(fd);
  return bound;
}

// Reserves the port for this process by binding an abstract Unix socket named after it: the
// kernel frees the name when the process ends, however it ends, and no file is written. The
// socket stays open until then. -1 when another process holds it.
int Reserve(int port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = ReservationName(port);
  name.copy(a.sun_path + 1, sizeof a.sun_path - 2);  // sun_path[0] == 0: the abstract namespace
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string ReservationName(int port) { return "velnor-test-port-" + std::to_string(port); }

int FreePort() {
  constexpr int kLowest = 10000;
  const int high = EphemeralLow() - 1;
  if (high - kLowest < 1000) return BindLoopback(0);  // no room below the range
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> port_in(kLowest, high);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = port_in(pick);
    const int reservation = Reserve(port);
    if (reservation < 0) continue;
    if (BindLoopback(port) == port) return port;  // the reservation stays open on purpose
    ::close(reservation);
  }
  return 0;
}

}  // namespace velnor::testutil
