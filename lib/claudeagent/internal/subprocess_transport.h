// The built-in transport: the Claude Code program as a child process, its stream-JSON command
// line and environment built from the client options, one JSON message per line on its
// standard input, its standard output read line by line into typed messages, its error output
// drained, and its end (input closed, then a bounded wait, then a kill).
#pragma once

#include <boost/json/fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/chan.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/claudeagent/errors.h"
#include "lib/claudeagent/messages.h"
#include "lib/claudeagent/options.h"
#include "lib/claudeagent/transport.h"
#include "lib/platform/fd.h"
#include "lib/platform/lines.h"
#include "lib/platform/process.h"

namespace velnor::claudeagent {

// The three pipe ends of a started child.
struct SubprocessStreams {
  platform::FileDesc stdin_fd;
  platform::FileDesc stdout_fd;
  platform::FileDesc stderr_fd;
};

// Starts and controls the child.
class SubprocessRunner {
 public:
  virtual ~SubprocessRunner() = default;
  virtual bool IsAlive() = 0;
  // Kills the child and what it started (its tools' processes too); no error when none was
  // started.
  virtual base::Status Kill() = 0;
  // The context is not tied to the child: ending it does not stop the child.
  virtual base::Result<SubprocessStreams> Start(const base::Context& ctx,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env,
                                                const std::string& cwd) = 0;
  // The child's exit error (absent for a clean exit), "subprocess not started", or ctx's
  // error when ctx ends first.
  virtual base::Status Wait(const base::Context& ctx) = 0;
  virtual int64_t ProcessID() const = 0;
};

class LocalSubprocessRunner final : public SubprocessRunner {
 public:
  explicit LocalSubprocessRunner(std::string cli_path) : cli_path_(std::move(cli_path)) {}
  bool IsAlive() override;
  base::Status Kill() override;
  base::Result<SubprocessStreams> Start(const base::Context& ctx,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env,
                                        const std::string& cwd) override;
  base::Status Wait(const base::Context& ctx) override;
  int64_t ProcessID() const override;

 private:
  std::string cli_path_;
  mutable std::mutex mu_;
  std::shared_ptr<platform::Process> proc_;
};

// CLIPath when set (unchecked); else the first of "claude", "/usr/local/bin/claude" and
// "/usr/bin/claude" that the executable search finds; else CLINotFoundError.
base::Result<std::string> DiscoverCLIPath(const Options& options);

// The program's arguments (without the program itself) for these options.
base::Result<std::vector<std::string>> BuildCommandArgs(const Options& options);
// The child's environment: this process's, then Options.Env, then the entry-point markers,
// then CLAUDE_CONFIG_DIR; a later entry of a name replaces an earlier one.
std::vector<std::string> BuildEnvironment(const Options& options);

class SubprocessTransport final : public Transport {
 public:
  // Discovers the program; starts nothing. options must outlive the transport.
  static base::Result<std::unique_ptr<SubprocessTransport>> New(const Options* options);
  SubprocessTransport(std::unique_ptr<SubprocessRunner> runner, const Options* options);
  // Close().
  ~SubprocessTransport() override;

  // Where the error-output lines go (each with its line feed); discarded by default.
  void SetStderrLogger(std::function<void(std::string_view)> sink);

  base::Status Close() override;
  base::Status Connect(const base::Context& ctx) override;
  base::Status EndInput() override;
  bool IsReady() const override;
  void ReadMessages(const base::Context& ctx, const MessageConsumer& consume) override;
  base::Status Write(const base::Context& ctx, const boost::json::value& message) override;
  int64_t ProcessID() const override;

 private:
  base::Status Enqueue(const base::Context& ctx, std::string line, bool end_input);
  void DrainStderr();

  std::unique_ptr<SubprocessRunner> runner_;
  const Options* options_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> connected_{false};
  std::mutex connect_mu_;

  std::mutex sink_mu_;
  std::function<void(std::string_view)> sink_;

  // Writing: one thread writes whole lines in order.
  platform::LineWriter writer_{kErrTransportClosed};

  // Reading: stdout by the one consumer of ReadMessages, stderr by the drain.
  std::mutex stdout_mu_;  // held while a read of stdout is in progress
  platform::FileDesc stdout_;
  platform::LineReader stdout_lines_;
  platform::FileDesc stderr_;
  base::Context read_ctx_;
  base::CancelFunc read_cancel_;
  base::Chan<int> drain_done_{0};  // closed when the drain has stopped reading
  std::jthread stderr_drain_;
};

}  // namespace velnor::claudeagent
