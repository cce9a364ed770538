// Test helpers of the Codex library: a client over the scripted stand-in app server, with what
// the stand-in received, and readers that take a stream's events.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/codex/codex.h"
#include "lib/codex/internal/app_server.h"
#include "lib/platform/process.h"
#include "testing/testutil/child.h"
#include "testing/testutil/source_dir.h"

namespace velnor::codex::testing {

namespace bj = boost::json;
using testutil::SourceDir;

// Generous: slow machines under sanitizers.
inline constexpr std::chrono::seconds kWait{60};

class FakeServer {
 public:
  // extra: arguments after the stand-in's own (its script options).
  explicit FakeServer(std::vector<std::string> extra = {});
  ~FakeServer();

  AppServerExec* app() { return dynamic_cast<AppServerExec*>(codex->exec()); }
  const std::string& dir() const { return tmp_->path(); }

  // Every line the stand-in received, in order.
  std::vector<bj::object> Received() const;
  std::vector<bj::object> ReceivedMethod(std::string_view method) const;
  // The diagnostic lines of the client so far.
  std::vector<std::string> Verbose();

  std::unique_ptr<Codex> codex;

 private:
  std::unique_ptr<base::TempDir> tmp_;
  std::string log_;
  std::mutex mu_;
  std::vector<std::string> verbose_;
};

// The fake Responses API (testing/fakes/codex_fake_responses.py) on 127.0.0.1, recording the
// requests in log, and the config.toml in codex_home that makes the Codex program use it.
class FakeResponsesAPI {
 public:
  FakeResponsesAPI(const std::string& codex_home, const std::string& log);
  // True when the fake runs and the configuration is written (else the test has failed).
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<testutil::ChildGuard> guard_;
  bool ok_ = false;
};

// Takes events until the stream closes (fails the test after kWait).
std::vector<types::ThreadEventPtr> Drain(const types::StreamedTurn& s);
// Takes events until one of this type arrives (which is returned).
types::ThreadEventPtr NextOfType(const types::StreamedTurn& s, std::string_view type,
                                 std::vector<types::ThreadEventPtr>* seen = nullptr);
std::vector<std::string> Types(const std::vector<types::ThreadEventPtr>& evs);
// The text of the last agent-message item among the events.
std::string AgentText(const std::vector<types::ThreadEventPtr>& evs);

}  // namespace velnor::codex::testing
