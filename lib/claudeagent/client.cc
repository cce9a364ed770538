/*
 * Runs one program behind a transport and splits its output: control records go to the protocol,
 * everything else into a 64-slot channel that a Stream drains. Connect builds the transport,
 * protocol and channel and starts the pump thread before it sends initialize, because the answer
 * can only arrive through that pump. When the output ends or the connection is cancelled, the pump
 * terminates the protocol and closes the channel, so waiting requests and readers both return.
 * User messages go the other way: they queue in the Stream until a loop started by Messages writes
 * them to the transport.
 */
#include "lib/claudeagent/client.h"

#include <boost/json.hpp>

#include <chrono>
#include <cmath>

#include "lib/claudeagent/errors.h"
#include "lib/claudeagent/internal/mapping.h"
#include "lib/claudeagent/internal/protocol.h"
#include "lib/claudeagent/internal/subprocess_transport.h"

namespace velnor::claudeagent {
namespace {

namespace bj = boost::json;

const base::Error kErrEOF = base::NewError("EOF");

// Keep-alives count as control records, so a stream's consumer does not see them.
bool IsControlRecord(const MessagePtr& m) {
  return MessageAs<ControlResponse>(m) || MessageAs<SDKControlRequest>(m) ||
         MessageAs<SDKControlCancelRequest>(m) || MessageAs<ControlRequest>(m) ||
         MessageAs<SDKControlResponse>(m) || MessageAs<KeepAliveMessage>(m);
}

std::string Str(const bj::object& o, std::string_view key) {
  return base::json::LooseString(o, key);
}

}  // namespace

InitializationInfo ParseInitializationInfo(const std::optional<SDKControlResponse>& answer) {
  InitializationInfo info;
  if (!answer) return info;
  const bj::object* r = answer->response.response.object();
  if (r == nullptr) return info;
  if (const bj::array* cmds = base::json::GetArray(*r, "commands")) {
    for (const bj::value& e : *cmds) {
      if (!e.is_object()) continue;
      const bj::object& c = e.get_object();
      info.commands.push_back(
          SlashCommand{Str(c, "name"), Str(c, "description"), Str(c, "argumentHint"), {}});
    }
  }
  if (const bj::array* models = base::json::GetArray(*r, "models")) {
    for (const bj::value& e : *models) {
      if (!e.is_object()) continue;
      const bj::object& m = e.get_object();
      info.models.push_back(
          ModelInfo{Str(m, "value"), Str(m, "displayName"), Str(m, "description")});
    }
  }
  // The account stays unset unless an object came, which tells a missing account from one with
  // empty fields.
  if (const bj::object* a = base::json::GetObject(*r, "account")) {
    info.account =
        AccountInfo{Str(*a, "email"),       Str(*a, "organization"), Str(*a, "subscriptionType"),
                    Str(*a, "tokenSource"), Str(*a, "apiKeySource"), ""};
  }
  if (const bj::value* styles = r->if_contains("available_output_styles")) {
    // Text elements only, and styles without a name are not offered.
    (void)json::ReadValue(*styles, "available_output_styles", &info.available_output_styles,
                          internal::kLooseList);
    std::erase(info.available_output_styles, "");
  }
  info.output_style = Str(*r, "output_style");
  // The kind is tested first so that a text such as "812" leaves the pid unset.
  if (const bj::value* pid = r->if_contains("pid"); pid != nullptr && pid->is_number()) {
    info.pid = base::json::LooseInt(*r, "pid");
  }
  return info;
}

// ---- client ----

base::Result<std::unique_ptr<Client>> NewClient(std::vector<Option> options) {
  Options o = DefaultOptions();
  for (const Option& opt : options) {
    if (opt) opt(o);
  }
  // Validation waits until every option has run, so the steps in between may pass through
  // combinations that are invalid on their own.
  VELNOR_RETURN_IF_ERROR(ValidateOptions(o));
  std::unique_ptr<Client> c(new Client(std::move(o)));
  if (c->options_.skills_config.enable_skills) {
    SkillLoader loader(c->options_.skills_config.user_skills_dir,
                       c->options_.skills_config.project_skills_dir);
    c->skills_ = loader.Load();
  }
  return c;
}

Client::~Client() {
  (void)Close();
  if (pump_.joinable()) pump_.join();
}

base::Status Client::Connect(const base::Context& ctx) {
  // Held through the whole handshake: a second Connect waits and then finds connected_ set, and
  // Close cannot cut in halfway. The accessors that take mu_ wait too.
  std::lock_guard lock(mu_);
  if (connected_.load()) return {};
  if (pump_.joinable()) pump_.join();  // the pump of an earlier connection has ended
  std::shared_ptr<Transport> transport = options_.transport;
  if (transport == nullptr) {
    VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<SubprocessTransport> t,
                            SubprocessTransport::New(&options_));
    if (options_.stderr_callback) t->SetStderrLogger(options_.stderr_callback);
    transport = std::move(t);
  }
  VELNOR_RETURN_IF_ERROR(transport->Connect(ctx));
  // The protocol gets a bare pointer, so something must keep the transport alive while it is used;
  // the pump's captures do that for as long as the pump runs.
  auto protocol = std::make_shared<Protocol>(transport.get(), &options_, options_.sdk_mcp_servers);
  // With 64 messages unread the pump blocks on the next one, and control answers behind it wait as
  // well, so a consumer has to keep reading.
  auto messages = std::make_shared<base::Chan<MessagePtr>>(64);
  // Derived from Background and not from ctx, because the pump outlives this call; a deadline on
  // ctx limits connecting only.
  auto [msg_ctx, msg_cancel] = base::WithCancel(base::Background());
  transport_ = transport;
  protocol_ = protocol;
  msg_ch_ = messages;
  msg_cancel_ = msg_cancel;
  pump_ = std::jthread([this, transport, protocol, messages, msg_ctx = msg_ctx] {
    Pump(transport, protocol, messages, msg_ctx);
  });
  // The program reads its input only once it is up; a short pause spares the first request
  // a wait in a pipe nobody reads yet.
  (void)base::SleepFor(ctx, std::chrono::milliseconds(50));
  if (base::Status st = protocol->Initialize(ctx); !st) {
    // The cancel and the close come before the join, since they are what makes the pump's read
    // return.
    msg_cancel();
    (void)transport->Close();
    if (pump_.joinable()) pump_.join();
    return base::Unexpected(base::Errorf("failed to initialize: %w", st.error()));
  }
  init_info_ = ParseInitializationInfo(protocol->InitializationResponse());
  // Set last, because Stream tests it without the lock and must not take an unfinished handshake
  // for a connection.
  connected_.store(true);
  return {};
}

// Works on its arguments and not on the members, so it needs no lock. Connect and Close join this
// thread while holding mu_, and a pump that waited for mu_ would hang them.
void Client::Pump(std::shared_ptr<Transport> transport, std::shared_ptr<Protocol> protocol,
                  std::shared_ptr<base::Chan<MessagePtr>> out, base::Context ctx) {
  transport->ReadMessages(ctx, [&](const MessagePtr& msg, const base::Error& err) {
    if (err) return true;  // an unknown or malformed line is skipped
    if (IsControlRecord(msg)) {
      (void)protocol->HandleControlMessage(ctx, msg);
      return true;
    }
    return static_cast<bool>(out->Send(ctx, msg));
  });
  (void)transport->Close();
  if (base::Error e = ctx.Err()) {
    protocol->Terminate(e);
  } else {
    protocol->Terminate(base::Errorf("claude response stream ended: %w", kErrEOF));
  }
  out->Close();
}

base::Status Client::Close() {
  std::lock_guard lock(mu_);
  if (!connected_.load()) return {};
  connected_.store(false);
  init_info_ = {};
  // Comes before the cancel, so pending requests fail with kErrTransportClosed and not with the
  // cancel error that Pump would pass.
  protocol_->Terminate(kErrTransportClosed);
  msg_cancel_();
  base::Status st = transport_->Close();
  if (pump_.joinable()) pump_.join();
  return st;
}

base::Result<std::unique_ptr<Stream>> Client::Stream(const base::Context& ctx) {
  if (!connected_.load()) VELNOR_RETURN_IF_ERROR(Connect(ctx));
  std::shared_ptr<base::Chan<MessagePtr>> messages;
  {
    std::lock_guard lock(mu_);
    messages = msg_ch_;
  }
  // The stream is tied to the channel of this connection. Two streams of one connection share it,
  // so a message reaches just one of them.
  return std::unique_ptr<claudeagent::Stream>(
      new claudeagent::Stream(this, ctx, options_.session_options.session_id, std::move(messages)));
}

int64_t Client::ProcessID() const {
  std::lock_guard lock(mu_);
  return transport_ != nullptr ? transport_->ProcessID() : 0;
}

claudeagent::InitializationInfo Client::InitializationInfo() const {
  std::lock_guard lock(mu_);
  return init_info_;
}

std::vector<ModelInfo> Client::SupportedModelsFromInit() const {
  std::lock_guard lock(mu_);
  return init_info_.models;
}

std::shared_ptr<Protocol> Client::protocol() const {
  std::lock_guard lock(mu_);
  return protocol_;
}

std::shared_ptr<Transport> Client::transport() const {
  std::lock_guard lock(mu_);
  return transport_;
}

// ---- stream ----

Stream::Stream(Client* client, base::Context ctx, std::string session_id,
               std::shared_ptr<base::Chan<MessagePtr>> messages)
    : client_(client),
      ctx_(std::move(ctx)),
      session_id_(std::move(session_id)),
      messages_(std::move(messages)) {
  // closed_ does not hang off ctx_, so Send can tell a Close from the end of the conversation;
  // live_ ends on either.
  std::tie(closed_, close_) = base::WithCancel(base::Background());
  std::tie(live_, end_live_) = base::WithCancel(ctx_);
  live_on_close_ = closed_.OnDone([end = end_live_] { end(); });
}

// The send loops leave only once live_ is done, so Close has to come before the join.
Stream::~Stream() {
  (void)Close();
  std::vector<std::jthread> loops;
  {
    std::lock_guard lock(loops_mu_);
    loops.swap(loops_);
  }
  loops.clear();  // joins
}

base::Status Stream::Close() {
  close_();
  return {};
}

base::Status Stream::Send(const base::Context& ctx, std::string text, std::string uuid) {
  if (closed_.Done()) return base::Unexpected(kErrTransportClosed);
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  auto on_close = closed_.OnDone([cancel = cancel] { cancel(); });
  base::Status st = send_ch_.Send(wait_ctx, Outgoing{std::move(text), std::move(uuid)});
  if (st) return {};
  // The failed wait does not say what ended it, so the causes are checked in turn: Close first,
  // then the caller's own context with its error.
  if (closed_.Done()) return base::Unexpected(kErrTransportClosed);
  if (base::Error e = ctx.Err()) return base::Unexpected(e);
  return st;
}

// The send loop outlives this call: it runs until live_ ends, even after consume returned false.
// Without a call to Messages, queued messages are not written.
void Stream::Messages(const std::function<bool(const MessagePtr&)>& consume) {
  {
    std::lock_guard lock(loops_mu_);
    loops_.emplace_back([this] { HandleSends(); });
  }
  if (messages_ == nullptr) return;
  while (true) {
    auto got = messages_->Recv(live_);
    if (!got || !got->has_value()) return;
    if (!consume(**got)) return;
  }
}

void Stream::HandleSends() {
  while (true) {
    auto got = send_ch_.Recv(live_);
    if (!got || !got->has_value()) return;
    UserMessage m;
    m.type = "user";
    m.uuid = std::move((*got)->uuid);
    m.session_id = session_id_;
    m.message.role = "user";
    m.message.content.push_back(UserContentBlock{"text", std::move((*got)->text)});
    // Looked up for each message, so it goes to the transport the client holds at that moment.
    std::shared_ptr<Transport> transport = client_->transport();
    if (transport == nullptr) continue;
    // Nobody waits for the outcome of a user message; a failed write is dropped.
    (void)transport->Write(live_, ToJson(m));
  }
}

base::Status Stream::SendControlRequest(const base::Context& ctx, SDKControlRequestBody body) {
  std::shared_ptr<Protocol> protocol = client_->protocol();
  if (protocol == nullptr) return base::Unexpected(kErrTransportClosed);
  const std::string subtype = body.subtype;
  // Tells a request that could not be written, whose error gets the subtype in front, from one
  // whose wait was ended, whose error passes unchanged.
  bool write_failed = false;
  auto answer = protocol->Exchange(ctx, std::move(body), &write_failed);
  if (!answer) {
    if (write_failed) {
      return base::Unexpected(
          base::Errorf("control request %q: write: %w", subtype, answer.error()));
    }
    return base::Unexpected(answer.error());
  }
  if (answer->response.subtype == "error") {
    return base::Unexpected(
        base::Errorf("control request %q: %s", subtype, answer->response.error));
  }
  return {};
}

base::Status Stream::SetModel(const base::Context& ctx, std::string model) {
  SDKControlRequestBody body;
  body.subtype = "set_model";
  body.model = std::move(model);
  return SendControlRequest(ctx, std::move(body));
}

base::Status Stream::SetPermissionMode(const base::Context& ctx, std::string mode) {
  SDKControlRequestBody body;
  body.subtype = "set_permission_mode";
  body.mode = std::move(mode);
  return SendControlRequest(ctx, std::move(body));
}

base::Status Stream::Interrupt(const base::Context& ctx) {
  SDKControlRequestBody body;
  body.subtype = "interrupt";
  return SendControlRequest(ctx, std::move(body));
}

}  // namespace velnor::claudeagent
