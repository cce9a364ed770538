#include "lib/claudeagent/testing/testing.h"

#include <gtest/gtest.h>

#include <thread>

namespace velnor::claudeagent::testing {

boost::json::object Obj(std::string_view text) {
  auto o = base::json::ParseObject(text);
  EXPECT_TRUE(o) << text;
  return o ? *o : boost::json::object();
}

MessagePtr Parse(std::string_view line) {
  auto m = ParseMessage(line);
  EXPECT_TRUE(m) << line << ": " << (m ? "" : m.error().Message());
  return m ? *m : nullptr;
}

base::Status FakeTransport::Write(const base::Context&, const boost::json::value& message) {
  std::lock_guard lock(mu_);
  // Checked before recording, so a refused message never shows up in Frame or Count.
  if (fail_) return base::Unexpected(fail_);
  written_.push_back(base::json::Write(message));
  cv_.notify_all();
  return {};
}

void FakeTransport::FailWrites(base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

boost::json::object FakeTransport::Frame(size_t i) {
  std::unique_lock lock(mu_);
  // The predicate looks at the stored frames first, so one written before this call is returned
  // without waiting. Frame(0) needs one stored frame, Frame(2) three. On timeout the test is
  // marked failed and gets an empty object.
  if (!cv_.wait_for(lock, kWait, [&] { return written_.size() > i; })) {
    ADD_FAILURE() << "no frame " << i;
    return {};
  }
  return *base::json::ParseObject(written_[i]);
}

size_t FakeTransport::Count() {
  std::lock_guard lock(mu_);
  return written_.size();
}

FakeProgram::FakeProgram(std::string_view script_json) {
  auto dir = base::TempDir::Create("velnor-claude-fake-");
  EXPECT_TRUE(dir);
  dir_.emplace(std::move(*dir));
  EXPECT_TRUE(base::WriteFile(dir_->path() + "/script.json", script_json));
}

std::string FakeProgram::Path() const { return SourceDir() + "/testing/fakes/claude_fake_cli.py"; }

void FakeProgram::Configure(Options& o) const {
  o.cli_path = Path();
  o.env["CLAUDE_FAKE_SCRIPT"] = dir_->path() + "/script.json";
  o.env["CLAUDE_FAKE_RECORD"] = dir_->path();
  o.skills_config.enable_skills = false;
}

Option FakeProgram::AsOption() const {
  // Captures this, so the FakeProgram must outlive every use of the option.
  return [this](Options& o) { Configure(o); };
}

std::string FakeProgram::Read(std::string_view name) const {
  auto s = base::ReadFile(dir_->path() + "/" + std::string(name));
  // A file that cannot be read counts as empty, which lets WaitInput start polling before the
  // program has recorded anything.
  return s ? *s : std::string();
}

std::vector<std::string> FakeProgram::InputLines() const {
  std::vector<std::string> out;
  for (std::string& l : base::Split(Read("stdin.jsonl"), "\n")) {
    // Drops the empty piece that splitting leaves after a final newline, so "a\nb\n" counts as two
    // lines.
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

// Polls the file every 20 ms until kWait has passed; n = 0 returns true at once.
bool FakeProgram::WaitInput(size_t n) const {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (InputLines().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace velnor::claudeagent::testing
