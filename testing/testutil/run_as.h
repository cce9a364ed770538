// Clients run as another local user, for tests of what the service lets other accounts do.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velnor::testutil {

// True when this process may start programs as another user (it runs as root).
bool CanRunAsOtherUser();

// Runs curl with args (shell words) as the user with id uid through setpriv, or as this
// process's user when uid is empty, and returns what it wrote to standard output. "-s -m 30"
// come first, so a client that hangs ends.
std::string CurlAs(const std::string& uid, const std::string& args);

// True when this process may start a listener as another user: CanRunAsOtherUser, with the
// system's setpriv and python3.
bool CanListenAsOtherUser();

// An HTTP listener on 127.0.0.1:port run as the user with id uid (setpriv, the system's python3),
// for tests of what reaches another user's process. It answers /health with "ok" and every other
// request with 200 and `answer`, and writes a line for each request it got on its output: the
// method, the path, the value of each header named in `shown` ("-" when absent) and the body,
// one blank between each. It ends on /quit, or after a minute.
class HTTPListenerAs {
 public:
  HTTPListenerAs(const std::string& uid, int port, const std::vector<std::string>& shown,
                 const std::string& answer);
  ~HTTPListenerAs();  // Quit, unless it has been
  HTTPListenerAs(const HTTPListenerAs&) = delete;
  HTTPListenerAs& operator=(const HTTPListenerAs&) = delete;
  // True once it listens (it said so); false when it could not start.
  bool listening() const { return listening_; }
  // Asks it for /quit and gives the lines it wrote, the one of /quit last.
  std::vector<std::string> Quit();
  // Its exit status (as pclose gives it) once Quit has run.
  int status() const { return status_; }

 private:
  int port_;
  FILE* out_ = nullptr;
  bool listening_ = false;
  int status_ = -1;
};

}  // namespace velnor::testutil
