#include "lib/codex/testing/testing.h"

#include <gtest/gtest.h>

namespace velnor::codex::testing {

FakeServer::FakeServer(std::vector<std::string> extra) {
  auto t = base::TempDir::Create("velnor-codex-fake-");
  EXPECT_TRUE(t);
  tmp_ = std::make_unique<base::TempDir>(std::move(*t));
  log_ = tmp_->path() + "/received.jsonl";
  types::CodexOptions o;
  o.app_server_path_override = SourceDir() + "/testing/fakes/codex_fake_app_server.py";
  o.app_server_args = {"--log", log_};
  o.app_server_args.insert(o.app_server_args.end(), extra.begin(), extra.end());
  o.verbose = true;
  // The callback captures this, so the client must be gone before these members are. The lock
  // pairs with the one in Verbose(), which copies the lines out.
  o.verbose_writer = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    verbose_.emplace_back(line);
  };
  codex = NewCodex(std::move(o));
}

// The codex member is declared first and would otherwise be destroyed last, after the mutex, the
// line buffer and the temporary directory that the client's callback and the script's log depend
// on.
FakeServer::~FakeServer() { codex.reset(); }

std::vector<bj::object> FakeServer::Received() const {
  std::vector<bj::object> out;
  auto data = base::ReadFile(log_);
  if (!data) return out;
  for (const std::string& line : base::Split(*data, "\n")) {
    if (line.empty()) continue;
    auto o = base::json::ParseObject(line);
    // A line that does not parse as an object, such as one still being written, is dropped without
    // failing the test.
    if (o) out.push_back(*o);
  }
  return out;
}

std::vector<bj::object> FakeServer::ReceivedMethod(std::string_view method) const {
  std::vector<bj::object> out;
  for (auto& o : Received()) {
    if (o.contains("method") && o.at("method").as_string() == method) out.push_back(o);
  }
  return out;
}

std::vector<std::string> FakeServer::Verbose() {
  std::lock_guard lock(mu_);
  return verbose_;
}

FakeResponsesAPI::FakeResponsesAPI(const std::string& codex_home, const std::string& log) {
  platform::ProcessOptions opts;
  opts.argv = {"python3", SourceDir() + "/testing/fakes/codex_fake_responses.py", "--log", log};
  opts.stdout_io = platform::Stdio::Pipe();
  opts.stderr_io = platform::Stdio::Inherit();
  auto started = platform::Process::Start(std::move(opts));
  EXPECT_TRUE(started) << started.error().Message();
  // The expectation above does not stop the constructor; returning here leaves ok_ false.
  if (!started) return;
  proc_ = std::move(*started);
  // The guard holds a plain pointer to the process. It is declared after proc_, so it is destroyed
  // while the process object still exists.
  guard_ = std::make_unique<testutil::ChildGuard>(proc_.get());
  // The script's first output line is used as the port, so this must come before the configuration
  // is written.
  const std::string port = testutil::FirstLine(proc_->Stdout());
  EXPECT_FALSE(port.empty());
  if (port.empty()) return;
  base::Status written = base::WriteFile(codex_home + "/config.toml",
                                         "model = \"fake-model\"\nmodel_provider = \"fake\"\n"
                                         "[model_providers.fake]\nname = \"fake\"\n"
                                         "base_url = \"http://127.0.0.1:" +
                                             port + "/v1\"\nwire_api = \"responses\"\n");
  EXPECT_TRUE(written);
  ok_ = static_cast<bool>(written);
}

std::vector<types::ThreadEventPtr> Drain(const types::StreamedTurn& s) {
  std::vector<types::ThreadEventPtr> out;
  // One deadline covers the whole drain, not each event.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  while (true) {
    auto ev = s.events->Recv(ctx);
    EXPECT_TRUE(ev) << "stream did not close in time";
    // A timeout is an error result, while a closed stream is a result holding no event. Both end
    // the loop, but only the first fails the expectation above.
    if (!ev || !ev->has_value()) return out;
    out.push_back(**ev);
  }
}

types::ThreadEventPtr NextOfType(const types::StreamedTurn& s, std::string_view type,
                                 std::vector<types::ThreadEventPtr>* seen) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  while (true) {
    auto ev = s.events->Recv(ctx);
    EXPECT_TRUE(ev && ev->has_value()) << "no " << type << " event";
    // Here a stream that closes early fails the test too, and the caller gets null.
    if (!ev || !ev->has_value()) return nullptr;
    // The matching event is also added to seen, since this runs before the type check.
    if (seen != nullptr) seen->push_back(**ev);
    if ((**ev)->GetType() == type) return **ev;
  }
}

std::vector<std::string> Types(const std::vector<types::ThreadEventPtr>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e->GetType());
  return out;
}

std::string AgentText(const std::vector<types::ThreadEventPtr>& evs) {
  std::string text;
  for (const auto& e : evs) {
    types::ThreadItemPtr item;
    if (auto* u = dynamic_cast<types::ItemUpdatedEvent*>(e.get())) item = u->item;
    if (auto* c = dynamic_cast<types::ItemCompletedEvent*>(e.get())) item = c->item;
    // The text is replaced, not appended: an update with "Hel" followed by a completion with
    // "Hello" gives "Hello". Events without an agent message leave it as it was.
    if (auto* a = dynamic_cast<types::AgentMessageItem*>(item.get())) text = a->text;
  }
  return text;
}

}  // namespace velnor::codex::testing
