// ACP agents' output: the lines a client's connection reads (the answer to its initialize,
// the agent's requests, notifications and cancels), every schema record decoded from a line
// and from its params and result, and the keys of JSON-RPC ids.
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz/driver.h"
#include "lib/acp/client_side.h"
#include "lib/acp/id_key.h"
#include "lib/acp/schema.h"
#include "lib/base/json.h"

namespace velnor::fuzz {

namespace {

// Opens when the connection has written its first line, so that the peer's output (the
// input) is read only after the request it may answer has gone out.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// The peer's output: the input in chunks of varying size, then the end of the stream.
class InputReader final : public acp::Reader {
 public:
  InputReader(std::string_view input, std::shared_ptr<Gate> gate)
      : input_(input), gate_(std::move(gate)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lock(gate_->mu);
    gate_->cv.wait(lock, [&] { return gate_->open; });
    size_t take = std::min({n, input_.size(), size_t{1} + (reads_++ * 977) % 8192});
    std::copy_n(input_.data(), take, buf);
    input_.remove_prefix(take);
    return take;
  }
  void Interrupt() override { gate_->Open(); }

 private:
  std::string_view input_;
  std::shared_ptr<Gate> gate_;
  size_t reads_ = 0;
};

// Whether text is one JSON value, by the grammar alone: ids go back to the peer as it wrote
// them, which may be numbers beyond what the service itself reads.
bool IsJsonText(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = size_t{1} << 20;
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec, {}, opts);
  return !ec;
}

// What the connection writes to the peer: each write must be one JSON line.
class CheckingWriter final : public acp::Writer {
 public:
  explicit CheckingWriter(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  base::Status Write(std::string_view data) override {
    Require(data.ends_with("\n") && data.find('\n') == data.size() - 1 &&
                IsJsonText(data.substr(0, data.size() - 1)),
            "the connection writes whole JSON lines");
    gate_->Open();
    return {};
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// The client's side of the agent's calls: every call succeeds with an empty answer.
class NullClient final : public acp::Client {
 public:
  template <class T>
  using R = base::Result<T>;
  using Ctx = base::Context;
  R<acp::CreateTerminalResponse> CreateTerminal(const Ctx&,
                                                const acp::CreateTerminalRequest&) override {
    return {};
  }
  R<acp::KillTerminalResponse> KillTerminal(const Ctx&, const acp::KillTerminalRequest&) override {
    return {};
  }
  R<acp::ReadTextFileResponse> ReadTextFile(const Ctx&, const acp::ReadTextFileRequest&) override {
    return {};
  }
  R<acp::ReleaseTerminalResponse> ReleaseTerminal(const Ctx&,
                                                  const acp::ReleaseTerminalRequest&) override {
    return {};
  }
  R<acp::RequestPermissionResponse> RequestPermission(
      const Ctx&, const acp::RequestPermissionRequest&) override {
    acp::RequestPermissionResponse r;
    r.outcome.cancelled = acp::RequestPermissionOutcomeCancelled{};
    return r;
  }
  base::Status SessionUpdate(const Ctx&, const acp::SessionNotification&) override { return {}; }
  R<acp::TerminalOutputResponse> TerminalOutput(const Ctx&,
                                                const acp::TerminalOutputRequest&) override {
    return {};
  }
  R<acp::WaitForTerminalExitResponse> WaitForTerminalExit(
      const Ctx&, const acp::WaitForTerminalExitRequest&) override {
    return {};
  }
  R<acp::WriteTextFileResponse> WriteTextFile(const Ctx&,
                                              const acp::WriteTextFileRequest&) override {
    return {};
  }
};

// The input as an agent's output to a client that has just sent initialize.
void RunConnection(std::string_view input) {
  auto gate = std::make_shared<Gate>();
  acp::ClientSideConnection conn(std::make_shared<NullClient>(),
                                 std::make_unique<CheckingWriter>(gate),
                                 std::make_unique<InputReader>(input, gate));
  (void)conn.Initialize(base::Background(), acp::InitializeRequest{});
  conn.Done().Wait();
  conn.Close();
}

void CheckRecords(const boost::json::value& v) {
  if (!v.is_object()) return;  // every record and union is an object
  boost::json::value out;
#define VELNOR_FUZZ_RECORD(T)                                                                 \
  do {                                                                                        \
    acp::T record;                                                                            \
    if (acp::FromJson(v, &record) && acp::ToJson(record, &out)) (void)base::json::Write(out); \
  } while (0)
  VELNOR_ACP_ALL_RECORDS(VELNOR_FUZZ_RECORD);
  VELNOR_ACP_ALL_UNIONS(VELNOR_FUZZ_RECORD);
#undef VELNOR_FUZZ_RECORD
}

void CheckIdKey(std::string_view raw) {
  base::Result<std::string> key = acp::CanonicalJSONRPCIDKey(raw);
  if (key && !key->empty() &&
      (key->front() == '-' || std::isdigit(static_cast<unsigned char>(key->front())))) {
    base::Result<std::string> again = acp::CanonicalJSONRPCNumericIDKey(*key);
    Require(again && *again == *key, "the key of a canonical number is itself");
  }
}

void CheckLine(std::string_view line) {
  CheckIdKey(line);
  base::Result<boost::json::value> v = base::json::Parse(line, {.allow_invalid_utf8 = true});
  if (!v) return;
  // The records of a message are its params or result; a line without either is one record.
  bool enveloped = false;
  if (const boost::json::object* o = v->if_object()) {
    for (std::string_view member : {"params", "result"}) {
      if (const boost::json::value* inner = o->if_contains(member)) {
        CheckRecords(*inner);
        enveloped = true;
      }
    }
  }
  if (!enveloped) CheckRecords(*v);
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string_view input = AsText(data, size);
  // Decoding every record kind is slow; the first lines are enough for the mutations to reach.
  int lines = 0;
  ForEachLine(input, [&](std::string_view line) {
    if (++lines <= 64) CheckLine(line);
  });
  RunConnection(input);
  return 0;
}

}  // namespace velnor::fuzz
