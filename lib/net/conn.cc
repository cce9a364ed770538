/*
 * Opens TCP sockets and wraps them as connections whose reads and writes block in the kernel.
 * DialTCP resolves the name and tries the addresses in order through ConnectWithin, which makes
 * the descriptor non-blocking only while it connects; the first success hands its descriptor to a
 * TcpConn. An atomic flag shared by Read, Write and Close tells a local close from the peer's end
 * or a socket error. ReadFull works on any connection by repeating Read until the count is met.
 */
#include "lib/net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "lib/net/hostport.h"

namespace velnor::net {

const base::Error kErrEOF = base::NewError("EOF");
const base::Error kErrUnexpectedEOF = base::NewError("unexpected EOF");

base::Status ReadFull(Conn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // Read may deliver less than asked, so each pass requests only the remainder. With n = 4 and a
    // first read of 3, the next asks for 1; EOF at that point becomes kErrUnexpectedEOF, while
    // other errors pass through unchanged.
    auto r = c.Read(buf + got, n - got);
    if (!r) {
      if (got > 0 && base::Is(r.error(), kErrEOF)) return base::Unexpected(kErrUnexpectedEOF);
      return base::Unexpected(r.error());
    }
    got += *r;
  }
  return {};
}

namespace {

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  // The port is in network byte order, hence ntohs. Any other address family leaves the host empty
  // and the port 0.
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return JoinHostPort(host, std::to_string(port));
}

// The descriptor stays open until destruction, so that Close on one thread never lets a read
// on another reach a descriptor number the process has reused.
class TcpConn final : public Conn {
 public:
  // Both names are taken once, while the socket is connected, because getpeername fails after the
  // peer has gone and error texts still need them.
  explicit TcpConn(int fd) : fd_(fd), local_(SockName(fd, false)), remote_(SockName(fd, true)) {}
  ~TcpConn() override { ::close(fd_); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (closed_.load()) return base::Unexpected(ClosedError("read"));
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) {
        // The shutdown in Close also makes recv return 0, so the flag decides whether this is a
        // local close or the peer's end of stream.
        if (closed_.load()) return base::Unexpected(ClosedError("read"));
        return base::Unexpected(kErrEOF);
      }
      if (errno == EINTR) continue;
      if (closed_.load()) return base::Unexpected(ClosedError("read"));
      return base::Unexpected(
          base::Errorf("read tcp %s->%s: %w", local_, remote_, base::Errno(errno)));
    }
  }

  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return base::Unexpected(ClosedError("write"));
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process.
      ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (closed_.load()) return base::Unexpected(ClosedError("write"));
        return base::Unexpected(
            base::Errorf("write tcp %s->%s: %w", local_, remote_, base::Errno(errno)));
      }
      // send may take only part: if 6 of 10 bytes go out, the loop continues with the last 4.
      data.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  }

  void Close() override {
    // The flag is set before shutdown, so a read or write woken by it finds the flag and reports a
    // closed connection.
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  base::Error ClosedError(std::string_view op) const {
    return base::Errorf("%s tcp %s->%s: use of closed network connection", op, local_, remote_);
  }
  int fd_;
  std::atomic<bool> closed_{false};
  std::string local_, remote_;
};

// Connects fd to addr without blocking past ctx's end.
base::Status ConnectWithin(const base::Context& ctx, int fd, const addrinfo* ai) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    return base::Unexpected(base::Errno(errno));
  }
  for (;;) {
    if (ctx.Done()) return base::Unexpected(ctx.Err());
    pollfd p{fd, POLLOUT, 0};
    // Waiting in slices of 50 ms lets the loop look at ctx again; a timeout or EINTR just goes
    // round.
    int rc = ::poll(&p, 1, 50);
    if (rc < 0 && errno != EINTR) return base::Unexpected(base::Errno(errno));
    if (rc > 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Writability means only that the attempt has finished, perhaps in failure; SO_ERROR holds the
  // outcome.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return base::Unexpected(base::Errno(err));
  // Blocking mode must come back, since TcpConn would report EAGAIN as a failure. Error paths skip
  // this because the caller closes the descriptor.
  fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, std::string_view host_port) {
  VELNOR_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(host_port));
  std::string what = "dial tcp " + std::string(host_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res); rc != 0) {
    return base::Unexpected(base::Errorf("%s: lookup %s: %s", what, hp.host, gai_strerror(rc)));
  }
  base::Error last = base::NewError("no addresses");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::Errno(errno);
      continue;
    }
    if (auto st = ConnectWithin(ctx, fd, ai); !st) {
      last = st.error();
      ::close(fd);
      if (ctx.Done()) break;
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The address list is released on both exits; from here the TcpConn owns fd and closes it in
    // its destructor.
    freeaddrinfo(res);
    return std::unique_ptr<Conn>(std::make_unique<TcpConn>(fd));
  }
  freeaddrinfo(res);
  // An ended ctx takes precedence over the last address's error and is returned without the dial
  // prefix.
  if (ctx.Done()) return base::Unexpected(ctx.Err());
  return base::Unexpected(base::Errorf("%s: %w", what, last));
}

}  // namespace velnor::net
