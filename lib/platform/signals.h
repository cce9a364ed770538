// Ending the service on SIGINT or SIGTERM: the first signal cancels a context so that the
// service shuts down in order; after it the default handling is back, so a second one ends the
// process at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::platform {

class SignalWatcher {
 public:
  // Installs the handlers and starts the watching thread. on_signal, when given, runs on that
  // thread with the signal number before cancel is called. Only one watcher may be active.
  static base::Result<std::unique_ptr<SignalWatcher>> Start(
      base::CancelFunc cancel, std::function<void(int signo)> on_signal = {});
  // Close: restores the previous handlers (when no signal came) and joins the thread.
  ~SignalWatcher();
  void Close();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // The signal that arrived, 0 while none has.
  int Received() const { return received_.load(); }

 private:
  SignalWatcher() = default;
  void Run(std::stop_token stop);

  base::CancelFunc cancel_;
  std::function<void(int)> on_signal_;
  int pipe_r_ = -1, pipe_w_ = -1, stop_fd_ = -1;
  std::atomic<int> received_{0};
  std::jthread thread_;
  bool closed_ = false;
};

}  // namespace velnor::platform
