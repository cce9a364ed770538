#include "lib/platform/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace velnor::platform {
namespace {

std::string Text(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// A listener on 127.0.0.1 and the two ends of each connection it accepts, as the server sees
// them.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Accepts one connection: its descriptor, this side's address and the peer's.
  int Accept(std::string* local, std::string* remote) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    sockaddr_in self{};
    len = sizeof self;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&self), &len);
    *local = Text(self);
    *remote = Text(peer);
    return c;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(LoopbackPeerUid, OwnClientOtherUserAndClosedSocket) {
  Listener l;
  std::string local, remote;
  {
    // A client of this process's own user.
    int client = Dial(l.port());
    int conn = l.Accept(&local, &remote);
    auto uid = LoopbackPeerUid(local, remote);
    ASSERT_TRUE(uid.has_value()) << uid.error().Message();
    EXPECT_EQ(*uid, ::geteuid());
    // Our own end of the connection is not the peer's: the addresses are not swapped.
    ::close(client);
    char byte;
    EXPECT_EQ(::read(conn, &byte, 1), 0);
    ::close(conn);
    // The client's socket is closed (orphaned or in TIME_WAIT): the kernel reports it with
    // user 0, which must not read as root's.
    auto gone = LoopbackPeerUid(local, remote);
    EXPECT_FALSE(gone.has_value()) << "uid " << *gone;
  }
  if (::geteuid() != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "another user's client needs root (setpriv) and /usr/bin/python3";
  }
  {
    // A client run as nobody: it connects, says so, and waits for the server to close.
    // The system's interpreter: a version manager's shim under root's home is closed to nobody.
    std::string cmd =
        "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '"
        "import socket,sys\n"
        "s=socket.create_connection((\"127.0.0.1\"," +
        std::to_string(l.port()) +
        "))\n"
        "print(\"connected\",flush=True)\n"
        "s.recv(1)\n'";
    FILE* child = ::popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char line[64] = {};
    ASSERT_NE(::fgets(line, sizeof line, child), nullptr);
    EXPECT_STREQ(line, "connected\n");
    int conn = l.Accept(&local, &remote);
    auto uid = LoopbackPeerUid(local, remote);
    ::close(conn);
    EXPECT_EQ(::pclose(child), 0);
    ASSERT_TRUE(uid.has_value()) << uid.error().Message();
    EXPECT_EQ(*uid, 65534u);
  }
}

TEST(LoopbackPeerUid, BadAddressesAndUnknownConnections) {
  for (const char* bad : {"", "127.0.0.1", "nohost:80", "127.0.0.1:0", "127.0.0.1:x"}) {
    EXPECT_FALSE(LoopbackPeerUid("127.0.0.1:80", bad).has_value()) << bad;
  }
  EXPECT_FALSE(LoopbackPeerUid("[::1]:80", "127.0.0.1:5000").has_value());
  // Nobody holds this connection.
  Listener l;
  auto none = LoopbackPeerUid("127.0.0.1:" + std::to_string(l.port()), "127.0.0.1:1");
  EXPECT_FALSE(none.has_value());
}

TEST(RaiseOpenFileLimit, SoftLimitReachesTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto now = RaiseOpenFileLimit();
  ASSERT_TRUE(now.has_value()) << now.error().Message();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*now, static_cast<uint64_t>(before.rlim_max));
}

}  // namespace
}  // namespace velnor::platform
