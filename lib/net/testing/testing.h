// Test helpers for the network package: a self-signed certificate made with OpenSSL, a temporary
// directory, raw TCP clients, and a small HTTP proxy (CONNECT and absolute-form requests) that
// sends every host to 127.0.0.1 and records what it was asked for.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/files.h"

namespace velnor::net::testing {

// A directory under the system's temporary directory, removed with its contents (a
// base::TempDir that tests can declare without handling its creation's result).
class TempDir {
 public:
  TempDir();
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::optional<base::TempDir> dir_;
  std::string path_;  // empty when the directory could not be made
};

// Writes cert.pem and key.pem (EC P-256, valid for a day) into dir; the certificate names
// localhost, relay.test and 127.0.0.1.
struct CertFiles {
  std::string cert_file;
  std::string key_file;
};
base::Result<CertFiles> MakeSelfSignedCert(const std::string& dir);

// A listening TCP socket on 127.0.0.1 at a port the system picks (given in *port).
int ListenLoopback(int backlog, int* port);

// A blocking TCP client on 127.0.0.1 with a receive time-out, for byte-exact checks.
class RawConn {
 public:
  // receive_buffer: SO_RCVBUF in bytes (0 keeps the system's); a small one makes a slow
  // reader hold the writer back at once.
  explicit RawConn(int port, int receive_buffer = 0);
  ~RawConn();
  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  // One response: status line and headers, then Content-Length bytes (or up to EOF when the
  // response has no length). Empty when the connection ended or timed out first.
  // A response to HEAD carries a length but no body: pass head = true.
  std::string ReadResponse(bool head = false);
  // The status line and headers of the response that comes next, which stays to be read
  // (ReadResponse gives it whole); empty when the connection ended or timed out first.
  std::string PeekHead();
  // Everything until the peer closes (or the time-out passes).
  std::string ReadToEnd();
  // True when the peer has closed the connection (reads EOF within the time-out).
  bool PeerClosed();
  void ShutdownWrite();
  // Reads until the peer closes (or the time-out passes), in pieces of at most piece bytes and
  // at no more than bytes_per_second: a reader that keeps up only slowly. Returns the bytes read
  // (those buffered by earlier reads included).
  size_t DrainSlowly(int bytes_per_second, size_t piece = 1024);

 private:
  bool Fill();
  int fd_ = -1;
  std::string buf_;
};

// The status code of a raw response ("HTTP/1.1 404 Not Found" -> 404); 0 when malformed.
int StatusOf(const std::string& response);
// The body of a raw response (after the blank line).
std::string BodyOf(const std::string& response);
// Every value of a header in a raw response (case-insensitive name).
std::vector<std::string> HeaderValues(const std::string& response, const std::string& name);

// An HTTP proxy on 127.0.0.1 (random port). CONNECT host:port tunnels to 127.0.0.1:port;
// "GET http://host:port/path" is forwarded as is to 127.0.0.1:port.
class TestProxy {
 public:
  TestProxy();
  ~TestProxy();  // closes the listener and every tunnel, joins the threads
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines received ("CONNECT relay.test:443 HTTP/1.1").
  std::vector<std::string> requests() const;
  // Header block of the requests received, in order.
  std::vector<std::string> request_heads() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> heads_;
  std::vector<int> open_fds_;
  std::vector<std::jthread> threads_;
  std::jthread accept_thread_;
};

}  // namespace velnor::net::testing

#include <memory>
#include <utility>

#include "lib/net/conn.h"

namespace velnor::net::testing {

// Two connected in-memory byte streams: what one end writes, the other reads. Closing an end
// makes the other read EOF once it has read what was written before; writes after a close fail.
// Every write is also kept, whole, in writes() of the end that made it.
class PipeEnd;
std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> ConnPipe();

class PipeEnd final : public Conn {
 public:
  struct Shared;
  PipeEnd(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~PipeEnd() override { Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Write(std::string_view data) override;
  void Close() override;
  // The writes made at this end, in order.
  std::vector<std::string> writes() const;

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

}  // namespace velnor::net::testing
