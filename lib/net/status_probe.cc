/*
 * Sends one HTTP/1.1 GET over a non-blocking socket and returns the number in the status line.
 * ProbeStatus checks the context, URL and scheme, then fixes one deadline shared by the probe's
 * waits. Run connects, shakes hands for https, writes the request and reads the status line, in
 * that order, because each step uses the socket or session that the one before left in the Probe.
 * A socket call that would block goes through Wait, which watches both the deadline and the
 * context.
 */
#include "lib/net/status_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "lib/net/http_client.h"
#include "lib/net/proxy.h"

namespace velnor::net {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kSlice{50};  // how often a wait looks at the context

// Owns one descriptor, with -1 for none. Connect hands descriptors over by swapping the numbers,
// since a copied Fd would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class Probe {
 public:
  Probe(const base::Context& ctx, Clock::time_point deadline) : ctx_(ctx), deadline_(deadline) {}

  base::Result<int> Run(const URLParts& url) {
    VELNOR_RETURN_IF_ERROR(Connect(url));
    if (url.secure()) VELNOR_RETURN_IF_ERROR(StartTLS(url));
    const std::string req = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.HostPort() +
                            "\r\nUser-Agent: velnor\r\nConnection: close\r\n\r\n";
    VELNOR_RETURN_IF_ERROR(WriteAll(req));
    return ReadStatus();
  }

 private:
  base::Error NetErr(std::string_view what) const {
    return base::Errorf("probe: %s: %w", what, kErrNetwork);
  }

  // Waits until fd is ready for events; the context's error or a time-out otherwise.
  base::Status Wait(short events) {
    for (;;) {
      if (auto err = ctx_.Err()) return base::Unexpected(err);
      // Rounding up keeps a last fraction of a millisecond from becoming 0 and timing out early.
      // With 120 ms left the polls last at most 50, 50 and 20 ms, so an ended context is noticed
      // within about one slice.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return base::Unexpected(NetErr("timeout"));
      pollfd p{.fd = sock_.fd, .events = events, .revents = 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
      // This also holds when only POLLERR or POLLHUP is set; the caller's next socket call then
      // reports the failure.
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return base::Unexpected(NetErr("poll"));
    }
  }

  base::Status Connect(const URLParts& url) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &list) != 0 || list == nullptr) {
      return base::Unexpected(NetErr("lookup " + url.host));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      // Closed at the end of the iteration unless swapped into sock_. The swap moves sock_'s
      // former descriptor here, so one left by an earlier address is closed too.
      Fd s{::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
      if (s.fd < 0) continue;
      if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) continue;
        std::swap(sock_.fd, s.fd);
        if (auto st = Wait(POLLOUT); !st) {
          // A spent deadline or ended context holds for every address, so the search stops; a
          // failed poll rules out only this one.
          if (ctx_.Err() || Clock::now() >= deadline_) return st;
          continue;
        }
        // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(sock_.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          ::close(sock_.fd);
          sock_.fd = -1;
          continue;
        }
        return {};
      }
      std::swap(sock_.fd, s.fd);
      return {};
    }
    return base::Unexpected(NetErr("connect " + url.HostPort()));
  }

  // Runs an OpenSSL call until it no longer asks to wait for the socket.
  template <class Fn>
  base::Result<int> Ssl(Fn fn, std::string_view what) {
    for (;;) {
      // A retry repeats the call with the same arguments, as OpenSSL requires for a write. A TLS
      // close by the peer comes back as 0, which WriteAll turns into an error and ReadStatus takes
      // as the end of input.
      int r = fn();
      if (r > 0) return r;
      int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_READ) {
        VELNOR_RETURN_IF_ERROR(Wait(POLLIN));
      } else if (e == SSL_ERROR_WANT_WRITE) {
        VELNOR_RETURN_IF_ERROR(Wait(POLLOUT));
      } else if (e == SSL_ERROR_ZERO_RETURN) {
        return 0;
      } else {
        ERR_clear_error();
        return base::Unexpected(NetErr(what));
      }
    }
  }

  base::Status StartTLS(const URLParts& url) {
    ssl_ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ssl_ctx_) return base::Unexpected(NetErr("tls"));
    SSL_CTX_set_verify(ssl_ctx_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(ssl_ctx_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), sock_.fd) != 1) return base::Unexpected(NetErr("tls"));
    SSL_set_tlsext_host_name(ssl_.get(), url.host.c_str());
    VELNOR_RETURN_IF_ERROR(Ssl([&] { return SSL_connect(ssl_.get()); }, "tls handshake"));
    return {};
  }

  base::Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      if (ssl_) {
        VELNOR_ASSIGN_OR_RETURN(
            int w, Ssl([&] { return SSL_write(ssl_.get(), data.data(), data.size()); }, "write"));
        n = static_cast<size_t>(w);
      } else {
        // With MSG_NOSIGNAL a closed peer gives EPIPE instead of SIGPIPE, which by default ends
        // the process.
        ssize_t w = ::send(sock_.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
          VELNOR_RETURN_IF_ERROR(Wait(POLLOUT));
          continue;
        }
        if (w <= 0) return base::Unexpected(NetErr("write"));
        n = static_cast<size_t>(w);
      }
      if (n == 0) return base::Unexpected(NetErr("write"));
      data.remove_prefix(n);
    }
    return {};
  }

  // Reads until the status line is complete: "HTTP/1.x NNN ...".
  base::Result<int> ReadStatus() {
    std::string buf;
    char chunk[256];
    // The size limit stops a peer that never ends its line. It is checked before a read of up to
    // 256 bytes, so buf can reach 4351.
    while (buf.find("\r\n") == std::string::npos && buf.size() < 4096) {
      size_t n = 0;
      if (ssl_) {
        VELNOR_ASSIGN_OR_RETURN(
            int r, Ssl([&] { return SSL_read(ssl_.get(), chunk, sizeof chunk); }, "read"));
        n = static_cast<size_t>(r);
      } else {
        ssize_t r = ::recv(sock_.fd, chunk, sizeof chunk, 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
          VELNOR_RETURN_IF_ERROR(Wait(POLLIN));
          continue;
        }
        if (r < 0) return base::Unexpected(NetErr("read"));
        n = static_cast<size_t>(r);
      }
      if (n == 0) break;  // closed before a whole line
      buf.append(chunk, n);
    }
    std::string_view line(buf);
    line = line.substr(0, line.find("\r\n"));
    int status = 0;
    // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11. from_chars stops at
    // the first non-digit, so "20x" gives 20, which the lower bound rejects.
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
        std::from_chars(line.data() + 9, line.data() + 12, status).ec != std::errc() ||
        status < 100) {
      return base::Unexpected(NetErr("malformed status line"));
    }
    return status;
  }

  const base::Context& ctx_;
  Clock::time_point deadline_;
  // Declared before the TLS members and so destroyed after them.
  Fd sock_;
  std::unique_ptr<SSL_CTX, SslDeleter> ssl_ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

}  // namespace

base::Result<int> ProbeStatus(const base::Context& ctx, std::string_view url,
                              std::chrono::milliseconds timeout) {
  if (auto err = ctx.Err()) return base::Unexpected(err);
  VELNOR_ASSIGN_OR_RETURN(URLParts parts, ParseURL(url));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return base::Unexpected(base::Errorf("probe: unsupported scheme %q", parts.scheme));
  }
  Probe probe(ctx, Clock::now() + timeout);
  return probe.Run(parts);
}

}  // namespace velnor::net
