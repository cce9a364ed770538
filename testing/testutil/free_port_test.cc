#include "testing/testutil/free_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <set>

namespace velnor::testutil {
namespace {

// Binds the abstract name another process would bind to reserve the port.
bool TakenElsewhere(int port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = ReservationName(port);
  name.copy(a.sun_path + 1, sizeof a.sun_path - 2);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  ::close(fd);
  return !bound;
}

// Ports come from below the range the system hands to port-0 binds and outgoing connections,
// never twice, and each stays reserved while this process lives.
TEST(FreePortTest, PortsAreDistinctBelowTheEphemeralRangeAndStayReserved) {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    if (low - 10000 >= 1000) {
      EXPECT_LT(port, low);
    }
    EXPECT_TRUE(seen.insert(port).second) << port << " given twice";
    EXPECT_TRUE(TakenElsewhere(port)) << port << " not reserved";
  }
}

}  // namespace
}  // namespace velnor::testutil
