/*
 * Runs curl and a small Python HTTP server under another user's id, both through popen and
 * setpriv. The server's standard output is the channel back: its first line tells the constructor
 * that it listens, and the request lines wait in the pipe until Quit reads them. Quit also closes
 * the pipe and keeps the exit status.
 */
#include "testing/testutil/run_as.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace velnor::testutil {

bool CanRunAsOtherUser() { return ::geteuid() == 0; }

std::string CurlAs(const std::string& uid, const std::string& args) {
  // For uid 1001 the command starts with "setpriv --reuid=1001 --regid=1001 --clear-groups curl -s
  // -m 30". The shell parses args, so the caller quotes what needs it.
  std::string cmd =
      uid.empty() ? "" : "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups ";
  cmd += "curl -s -m 30 " + args;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A shell that could not be started looks like a curl that wrote nothing: both give an empty
  // string.
  if (p == nullptr) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool CanListenAsOtherUser() {
  return CanRunAsOtherUser() && ::access("/usr/bin/python3", X_OK) == 0 &&
         ::access("/usr/bin/setpriv", X_OK) == 0;
}

namespace {

// Text as a Python expression that gives it back, whatever it holds (the script goes through
// the shell in single quotes).
std::string PythonText(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // As unsigned char, a byte from 0x80 up shifts to an index of 8 to 15 and not to a negative one.
  // "ok" becomes bytes.fromhex("6f6b").decode(), which holds no single quote to end the script
  // early.
  for (unsigned char c : text) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return "bytes.fromhex(\"" + hex + "\").decode()";
}

}  // namespace

HTTPListenerAs::HTTPListenerAs(const std::string& uid, int port,
                               const std::vector<std::string>& shown, const std::string& answer)
    : port_(port) {
  std::string names = "[";
  // Python accepts the comma this leaves after the last element.
  for (const std::string& h : shown) names += PythonText(h) + ",";
  names += "]";
  // The system's interpreter: a version manager's shim under root's home is closed to others.
  const std::string cmd = "setpriv --reuid=" + uid + " --regid=" + uid +
                          " --clear-groups /usr/bin/python3 -c '"
                          R"(import http.server,signal
signal.alarm(60)
shown=)" + names + R"(
answer=)" + PythonText(answer) +
                          R"(.encode()
class H(http.server.BaseHTTPRequestHandler):
  def answer(self):
    n=int(self.headers.get("Content-Length") or 0)
    body=self.rfile.read(n).decode()
    print(self.command,self.path,*[self.headers.get(h) or "-" for h in shown],body,flush=True)
    b=b"ok" if self.path=="/health" else answer
    self.send_response(200)
    self.send_header("Content-Length",str(len(b)))
    self.end_headers()
    self.wfile.write(b)
    if self.path=="/quit": self.server.done=True
  do_GET=do_POST=do_PUT=do_DELETE=answer
  def log_message(self,*a): pass
s=http.server.HTTPServer(("127.0.0.1",)" +
                          std::to_string(port) +
                          R"(),H)
s.done=False
print("listening",flush=True)
while not s.done: s.handle_request()
)"
                          "'";
  out_ = ::popen(cmd.c_str(), "r");
  char line[256] = {};
  // Blocks until the script prints its first line, which it does after binding the port, so
  // clients can connect once the constructor returns. If the script dies before that, the output
  // ends, fgets gives null and listening_ stays false.
  listening_ = out_ != nullptr && ::fgets(line, sizeof line, out_) != nullptr &&
               std::string(line) == "listening\n";
}

HTTPListenerAs::~HTTPListenerAs() {
  if (out_ != nullptr) (void)Quit();
}

std::vector<std::string> HTTPListenerAs::Quit() {
  std::vector<std::string> seen;
  // A second call gives no lines and leaves status_ as the first one set it.
  if (out_ == nullptr) return seen;
  if (listening_) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string quit = "GET /quit HTTP/1.0\r\n\r\n";
      (void)!::write(fd, quit.data(), quit.size());
      char buf[256];
      // Reads until the server closes the connection, so the answer to /quit has been sent before
      // the socket is closed here.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
    if (fd >= 0) ::close(fd);
  }
  // The loop below ends when the script's output does, at its exit. A line longer than 4095 bytes
  // arrives as several elements.
  char line[4096];
  while (::fgets(line, sizeof line, out_) != nullptr) seen.emplace_back(line);
  // Clearing out_ keeps the destructor from closing the stream again; pclose waits for the command
  // to end.
  status_ = ::pclose(std::exchange(out_, nullptr));
  return seen;
}

}  // namespace velnor::testutil
