/*
 * Tools for network tests: a throwaway certificate, a plain loopback client, a forwarding proxy
 * and an in-memory connection pair. RawConn gathers received bytes in buf_ through Fill, and its
 * readers take from there, so what follows one response is kept for the next read. TestProxy has
 * one thread that accepts and one for each client; they share its lists under mu_, and the
 * destructor wakes and joins them before it closes their sockets. The two PipeEnds share one state
 * under one mutex, where a write or close on one side wakes a reader on the other.
 */
#include "lib/net/testing/testing.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velnor::net::testing {

// Reports no failure itself: when the directory cannot be made, dir_ stays empty and path_ is not
// set.
TempDir::TempDir() {
  if (auto dir = base::TempDir::Create("velnor-net-")) {
    dir_.emplace(std::move(*dir));
    path_ = dir_->path();
  }
}

base::Result<CertFiles> MakeSelfSignedCert(const std::string& dir) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return base::Unexpected(base::NewError("keygen failed"));
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which the subject alternative name
  // needs.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Both times are relative to now. Starting an hour back keeps the certificate valid for a clock
  // that runs a little behind; it ends after 24 hours.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The issuer is the certificate's own subject, which together with signing by its own key makes
  // it self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                            "DNS:localhost,DNS:relay.test,IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_EXTENSION_free(san);
  // Signed last, because the signature covers every field set above. From here ok carries the
  // outcome: after a failure the later files are not opened, but both frees at the end still run.
  bool ok = X509_sign(x, key, EVP_sha256()) > 0;
  CertFiles out{dir + "/cert.pem", dir + "/key.pem"};
  FILE* f = ok ? std::fopen(out.cert_file.c_str(), "w") : nullptr;
  if (f) {
    ok = PEM_write_X509(f, x) == 1;
    std::fclose(f);
  } else {
    ok = false;
  }
  f = ok ? std::fopen(out.key_file.c_str(), "w") : nullptr;
  if (f) {
    ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
  } else {
    ok = false;
  }
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) return base::Unexpected(base::NewError("writing the certificate failed"));
  return out;
}

namespace {

// receive_buffer: SO_RCVBUF in bytes, set before connecting so that the window follows it (0
// keeps the system's).
int ConnectLoopback(int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Turns off the gathering of small writes, so that each piece a test sends leaves without
  // waiting for an earlier one to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // write to a closed peer into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Lower(std::string s) {
  // Taken as unsigned char, since tolower is undefined for the negative values a plain char may
  // hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// A failed connect leaves fd_ negative, and sends and reads then fail like those on a broken
// connection.
RawConn::RawConn(int port, int receive_buffer) : fd_(ConnectLoopback(port, receive_buffer)) {
  if (fd_ >= 0) {
    timeval tv{60, 0};  // generous: slow CI machines
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(std::string_view data) { return SendAllFd(fd_, data); }

bool RawConn::Fill() {
  char buf[65536];
  ssize_t n;
  do {
    n = ::recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);  // a child's end (git, run by a handler) interrupts it
  // End of stream, an error and the 60 s receive timeout all give false; callers that must tell
  // them apart use PeerClosed.
  if (n <= 0) return false;
  buf_.append(buf, static_cast<size_t>(n));
  return true;
}

// Takes one whole response off the connection, or returns "" when its head or declared body does
// not arrive in full.
std::string RawConn::ReadResponse(bool head_request) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return {};
  }
  std::string head = buf_.substr(0, end + 4);
  auto lens = HeaderValues(head, "Content-Length");
  int status = StatusOf(head);
  bool no_body = status / 100 == 1 || status == 204 || status == 304;
  size_t need;
  // Asked first, because the answer to a HEAD may declare a length for a body that never comes,
  // and waiting for it would block until the timeout.
  if (head_request) {
    need = 0;
  } else if (!lens.empty()) {
    need = std::stoul(lens[0]);
  } else if (no_body) {
    need = 0;
  } else {
    // Without a length the body runs until the peer closes, so all that arrives belongs to this
    // response.
    while (Fill()) {
    }
    need = buf_.size() - head.size();
  }
  while (buf_.size() < head.size() + need) {
    if (!Fill()) return {};
  }
  std::string out = buf_.substr(0, head.size() + need);
  // Removes just this response: with a head of 100 bytes and a length of 5, 105 bytes go and the
  // start of a next response stays.
  buf_.erase(0, head.size() + need);
  return out;
}

std::string RawConn::PeekHead() {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return {};
  }
  // The head is copied and stays in buf_, so a later ReadResponse still returns the whole
  // response.
  return buf_.substr(0, end + 4);
}

std::string RawConn::ReadToEnd() {
  while (Fill()) {
  }
  return std::exchange(buf_, {});
}

bool RawConn::PeerClosed() {
  while (true) {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    // A reset counts as closed. The receive timeout does not, so false means that the peer kept
    // the connection open.
    if (n < 0) return errno == ECONNRESET;
    // Bytes that come before the end are kept for the reading methods.
    buf_ += c;
  }
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

size_t RawConn::DrainSlowly(int bytes_per_second, size_t piece) {
  size_t total = std::exchange(buf_, {}).size();
  std::vector<char> buf(piece);
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
    // Paced on the total so far, so that short reads do not slow the reader down further.
    auto due = start + std::chrono::microseconds(static_cast<int64_t>(total) * 1'000'000 /
                                                 bytes_per_second);
    std::this_thread::sleep_until(due);
  }
}

int StatusOf(const std::string& response) {
  if (response.size() < 12 || response.compare(0, 5, "HTTP/") != 0) return 0;
  // In "HTTP/1.1 200" the digits begin at offset 9 and end at 12, the least length accepted above.
  // atoi stops at the space after them.
  return std::atoi(response.c_str() + 9);
}

std::string BodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

std::vector<std::string> HeaderValues(const std::string& response, const std::string& name) {
  std::vector<std::string> out;
  size_t end = response.find("\r\n\r\n");
  // Names are looked for in the lower-case copy and values cut from the original at the same
  // offsets, so the values keep their case.
  std::string head = Lower(response.substr(0, end));
  std::string orig = response.substr(0, end);
  // The leading line break ties the match to the start of a line: "Content-Length" does not match
  // inside "X-Content-Length".
  std::string key = "\r\n" + Lower(name) + ":";
  for (size_t pos = head.find(key); pos != std::string::npos; pos = head.find(key, pos + 1)) {
    size_t start = pos + key.size();
    // Not found for the last header, as the head was cut before its final line break; the value
    // then runs to the end.
    size_t stop = head.find("\r\n", start);
    std::string v =
        orig.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
    out.push_back(v);
  }
  return out;
}

// ---- TestProxy ----

int ListenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  // The port was left 0 in the bind, so the system picked a free one, and getsockname tells which.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TestProxy::TestProxy() {
  // Listening before the thread starts, so port_ is set and clients can connect as soon as the
  // constructor returns.
  listen_fd_ = ListenLoopback(64, &port_);
  accept_thread_ = std::jthread([this] { AcceptLoop(); });
}

TestProxy::~TestProxy() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown of the listening socket wakes accept4. With this thread joined first, no new
  // client thread can appear while the others are being ended.
  accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    // Only shut down here, which wakes threads blocked in recv. Closing waits until they are
    // joined, as a closed descriptor's number could be reused while a thread still works with it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, which a Serve still under way may need in order to finish.
  for (auto& t : threads_) t.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::vector<std::string> TestProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> TestProxy::request_heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void TestProxy::AcceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestProxy::Serve(int client) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Read byte by byte, so that whatever follows the head stays in the socket for the forwarding
    // loop.
    if (::recv(client, &c, 1, 0) != 1) return;
    head += c;
  }
  std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mu_);
    requests_.push_back(line);
    heads_.push_back(head);
  }
  // "METHOD target HTTP/1.1": the port is all that matters, every host is this machine.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string authority = target;
  // A CONNECT target is the authority itself; for other methods it is cut out of the absolute
  // target. "relay.test:8080" gives port 8080, and no colon gives 80.
  bool connect = method == "CONNECT";
  if (!connect) {
    size_t scheme = target.find("://");
    authority = scheme == std::string::npos ? "" : target.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
  }
  size_t colon = authority.rfind(':');
  int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
  int upstream = ConnectLoopback(port);
  if (upstream < 0) {
    SendAllFd(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  {
    std::lock_guard lock(mu_);
    open_fds_.push_back(upstream);
  }
  if (connect) {
    SendAllFd(client, "HTTP/1.1 200 Connection Established\r\n\r\n");
  } else {
    // The head goes on unchanged, with its absolute target and the client's headers.
    SendAllFd(upstream, head);
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[65536];
  while (!stop_) {
    // Returns at least every 500 ms, so that the loop sees stop_ even when both sides are silent.
    if (::poll(fds, 2, 500) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // 1 - i is the other side. When either one ends or cannot be written to, both are shut down;
      // the destructor closes the descriptors later.
      if (n <= 0 || !SendAllFd(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
        done = true;
      }
    }
    if (done) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(upstream, SHUT_RDWR);
}

}  // namespace velnor::net::testing

#include <condition_variable>

#include "lib/net/conn.h"

namespace velnor::net::testing {

struct PipeEnd::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf[2];  // buf[i]: bytes written by side i, not yet read by the other
  bool closed[2] = {false, false};
  // Kept apart from buf, so a test can see what each Write call carried even after the other side
  // has read it.
  std::vector<std::string> writes[2];
};

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> ConnPipe() {
  auto shared = std::make_shared<PipeEnd::Shared>();
  return {std::make_unique<PipeEnd>(shared, 0), std::make_unique<PipeEnd>(shared, 1)};
}

base::Result<size_t> PipeEnd::Read(char* buf, size_t n) {
  std::unique_lock lock(shared_->mu);
  std::string& in = shared_->buf[1 - side_];
  // Closing this end wakes its own reader too, so a thread blocked here can be released from
  // either side.
  shared_->cv.wait(
      lock, [&] { return !in.empty() || shared_->closed[1 - side_] || shared_->closed[side_]; });
  // Looked at before closed, so bytes written ahead of a close are still delivered and the end
  // shows only once they are used up.
  if (in.empty()) return base::Unexpected(kErrEOF);
  size_t take = std::min(n, in.size());
  std::memcpy(buf, in.data(), take);
  in.erase(0, take);
  return take;
}

base::Status PipeEnd::Write(std::string_view data) {
  std::lock_guard lock(shared_->mu);
  // A write fails as soon as either side has closed, and then nothing is added to buf or writes.
  if (shared_->closed[side_] || shared_->closed[1 - side_]) {
    return base::Unexpected(base::NewError("write on closed pipe"));
  }
  shared_->buf[side_].append(data);
  shared_->writes[side_].emplace_back(data);
  shared_->cv.notify_all();
  return {};
}

void PipeEnd::Close() {
  std::lock_guard lock(shared_->mu);
  shared_->closed[side_] = true;
  shared_->cv.notify_all();
}

std::vector<std::string> PipeEnd::writes() const {
  // The list is copied under the lock, so the caller can go through it while the other threads
  // keep writing.
  std::lock_guard lock(shared_->mu);
  return shared_->writes[side_];
}

}  // namespace velnor::net::testing
