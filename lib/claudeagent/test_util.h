// Test helpers: an in-memory transport that records every frame written to it, and small
// JSON helpers for assertions.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <optional>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/transport.h"

namespace velnor::claudeagent::testing_util {

// Generous: slow machines under sanitizers.
inline constexpr std::chrono::seconds kWait{60};

inline boost::json::object Obj(std::string_view text) {
  auto o = base::json::ParseObject(text);
  EXPECT_TRUE(o) << text;
  return o ? *o : boost::json::object();
}

inline MessagePtr Parse(std::string_view line) {
  auto m = ParseMessage(line);
  EXPECT_TRUE(m) << line << ": " << (m ? "" : m.error().Message());
  return m ? *m : nullptr;
}

inline std::string SourceDir() {
  if (const char* s = std::getenv("VELNOR_SOURCE_DIR"); s != nullptr && *s != '\0') return s;
  return "../..";
}

class FakeTransport final : public Transport {
 public:
  base::Status Close() override { return {}; }
  base::Status Connect(const base::Context&) override { return {}; }
  base::Status EndInput() override { return {}; }
  bool IsReady() const override { return true; }
  void ReadMessages(const base::Context&, const MessageConsumer&) override {}
  base::Status Write(const base::Context&, const boost::json::value& message) override {
    std::lock_guard lock(mu_);
    if (fail_) return base::Unexpected(fail_);
    written_.push_back(base::json::Write(message));
    cv_.notify_all();
    return {};
  }
  void FailWrites(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // The i-th frame written (counting from 0), waiting for it.
  boost::json::object Frame(size_t i) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return written_.size() > i; })) {
      ADD_FAILURE() << "no frame " << i;
      return {};
    }
    return *base::json::ParseObject(written_[i]);
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return written_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> written_;
  base::Error fail_;
};

}  // namespace velnor::claudeagent::testing_util

namespace velnor::claudeagent::testing_util {

// A working area for one run of the stand-in program: its script and what it records.
class FakeProgram {
 public:
  explicit FakeProgram(std::string_view script_json = "{}") {
    auto dir = base::TempDir::Create("velnor-claude-fake-");
    EXPECT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    EXPECT_TRUE(base::WriteFile(dir_->path() + "/script.json", script_json));
  }
  const std::string& dir() const { return dir_->path(); }
  std::string Path() const { return SourceDir() + "/testing/fakes/claude_fake_cli.py"; }
  // Options that start the stand-in with this script and record into dir().
  void Configure(Options& o) const {
    o.cli_path = Path();
    o.env["CLAUDE_FAKE_SCRIPT"] = dir_->path() + "/script.json";
    o.env["CLAUDE_FAKE_RECORD"] = dir_->path();
    o.skills_config.enable_skills = false;
  }
  Option AsOption() const {
    return [this](Options& o) { Configure(o); };
  }
  std::string Read(std::string_view name) const {
    auto s = base::ReadFile(dir_->path() + "/" + std::string(name));
    return s ? *s : std::string();
  }
  // The input lines the program has received so far.
  std::vector<std::string> InputLines() const {
    std::vector<std::string> out;
    for (std::string& l : base::Split(Read("stdin.jsonl"), "\n")) {
      if (!l.empty()) out.push_back(std::move(l));
    }
    return out;
  }
  // Waits until the program has received at least n input lines.
  bool WaitInput(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (InputLines().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::optional<base::TempDir> dir_;
};

}  // namespace velnor::claudeagent::testing_util
