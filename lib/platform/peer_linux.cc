/*
 * Asks the kernel over a netlink socket who owns the far end of a TCP connection, and raises the
 * process's descriptor limit. A lookup parses both addresses into binary endpoints, sends one
 * request with the two ends swapped to describe the peer's socket, and reads the owner from the
 * reply. The socket is opened for each lookup and closed on every return path, so no state is kept
 * between calls. Failures at each step come back as errors, never as a user id.
 */
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/base/format.h"
#include "lib/platform/peer.h"

namespace velnor::platform {
namespace {

// An IPv4 address fills the first four bytes of addr and the rest stay zero. The address is in
// network byte order, while port is in host order until the request is built.
struct Endpoint {
  int family = AF_INET;
  unsigned char addr[16] = {};
  uint16_t port = 0;
};

// "127.0.0.1:80", "[::1]:80"; an IPv4 address written in IPv6 form is taken as IPv4, as the
// kernel keeps such a connection of a dual-stack socket under its IPv4 addresses.
base::Result<Endpoint> ParseEndpoint(std::string_view text) {
  auto bad = [&] { return base::Unexpected(base::Errorf("peer lookup: bad address %q", text)); };
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:80"
  // splits into "[::1]" and "80", and the brackets are taken off afterwards.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // Requiring the parse to stop at the terminator rejects "80x". A number too large for long is
  // clamped by strtol and still falls outside the range.
  if (port.empty() || *end != '\0' || p <= 0 || p > 65535) return bad();
  Endpoint ep;
  ep.port = static_cast<uint16_t>(p);
  if (inet_pton(AF_INET, host.c_str(), ep.addr) == 1) return ep;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return bad();
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(ep.addr, v6.s6_addr + 12, 4);
    return ep;
  }
  ep.family = AF_INET6;
  std::memcpy(ep.addr, v6.s6_addr, 16);
  return ep;
}

// Closes the descriptor when it leaves scope, which covers the many early returns of the lookup. A
// negative value, from a failed socket call, is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Result<uid_t> LoopbackPeerUid(std::string_view local, std::string_view remote) {
  VELNOR_ASSIGN_OR_RETURN(Endpoint self, ParseEndpoint(local));
  VELNOR_ASSIGN_OR_RETURN(Endpoint peer, ParseEndpoint(remote));
  if (self.family != peer.family) {
    return base::Unexpected(base::Errorf("peer lookup %s: address families differ", remote));
  }
  Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.get() < 0) {
    return base::Unexpected(base::Errorf("peer lookup: socket: %w", base::Errno(errno)));
  }
  // The peer's socket is the one whose source is our remote end and whose destination is ours.
  // Without NLM_F_DUMP the kernel looks up exactly that connection.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(peer.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(self.port);
  std::memcpy(msg.req.id.idiag_src, peer.addr, sizeof peer.addr);
  std::memcpy(msg.req.id.idiag_dst, self.addr, sizeof self.addr);
  // No cookie is known for the socket, and this value tells the kernel to match by addresses and
  // ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(sock.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    return base::Unexpected(base::Errorf("peer lookup: send: %w", base::Errno(errno)));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(sock.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Unexpected(base::Errorf("peer lookup: recv: %w", base::Errno(errno)));
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
       h = NLMSG_NEXT(h, n)) {
    // The kernel reports a failed lookup this way, with the errno value negated, hence the sign
    // change below. Zero is a plain acknowledgement and holds no answer.
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == 0) continue;
      return base::Unexpected(base::Errorf("peer lookup %s: %w", remote, base::Errno(-e->error)));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    // The header's length must cover the whole inet_diag_msg before its fields are read; a shorter
    // message ends in the "no answer" error.
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A TIME_WAIT entry is reported with user 0 and no inode: no owner is known.
    if (d->idiag_inode == 0 && d->idiag_uid == 0) {
      return base::Unexpected(base::Errorf("peer lookup %s: socket has no owner", remote));
    }
    return static_cast<uid_t>(d->idiag_uid);
  }
  return base::Unexpected(base::Errorf("peer lookup %s: no answer from the kernel", remote));
}

base::Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Unexpected(base::Errorf("getrlimit nofile: %w", base::Errno(errno)));
  }
  // A process may raise its soft limit up to the hard one without privilege. With soft 1,024 and
  // hard 4,096 the result is 4,096; when the two are already equal, nothing is set and the current
  // value is returned.
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return base::Unexpected(base::Errorf("setrlimit nofile: %w", base::Errno(errno)));
    }
    // Taken over only after setrlimit has succeeded, so the returned number is a limit that was
    // really applied.
    lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace velnor::platform
