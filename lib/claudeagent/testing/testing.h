// Test helpers of the Claude library: an in-memory transport that records every frame written
// to it, a working area for the stand-in program, and small JSON helpers for assertions.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/options.h"
#include "lib/claudeagent/transport.h"
#include "testing/testutil/source_dir.h"

namespace velnor::claudeagent::testing {

using testutil::SourceDir;

// Generous: slow machines under sanitizers.
inline constexpr std::chrono::seconds kWait{60};

// The object of a JSON text; a text that is not one fails the test.
boost::json::object Obj(std::string_view text);
// The message of one output line; a line that does not parse fails the test.
MessagePtr Parse(std::string_view line);

class FakeTransport final : public Transport {
 public:
  base::Status Close() override { return {}; }
  base::Status Connect(const base::Context&) override { return {}; }
  base::Status EndInput() override { return {}; }
  bool IsReady() const override { return true; }
  void ReadMessages(const base::Context&, const MessageConsumer&) override {}
  base::Status Write(const base::Context&, const boost::json::value& message) override;
  // Later writes fail with err.
  void FailWrites(base::Error err);
  // The i-th frame written (counting from 0), waiting for it.
  boost::json::object Frame(size_t i);
  size_t Count();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> written_;
  base::Error fail_;
};

// A working area for one run of the stand-in program: its script and what it records.
class FakeProgram {
 public:
  explicit FakeProgram(std::string_view script_json = "{}");
  const std::string& dir() const { return dir_->path(); }
  std::string Path() const;
  // Options that start the stand-in with this script and record into dir().
  void Configure(Options& o) const;
  Option AsOption() const;
  std::string Read(std::string_view name) const;
  // The input lines the program has received so far.
  std::vector<std::string> InputLines() const;
  // Waits until the program has received at least n input lines.
  bool WaitInput(size_t n) const;

 private:
  std::optional<base::TempDir> dir_;
};

}  // namespace velnor::claudeagent::testing
