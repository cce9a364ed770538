// The app-server connection: the child process, the line protocol, request ids and replies,
// routing of notifications and server requests, and the connection's end.
#include "lib/codex/internal/app_server.h"

#include <unistd.h>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/codex/internal/exec_transport.h"
#include "lib/codex/internal/messages.h"
#include "lib/platform/lines.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;

// Limits the wait for the reply to the "initialize" call. When it runs out, Start kills the child
// and hands the failure on.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Used by StopChild and Close for the wait that follows KillTree, so that a child which is slow to
// go cannot hold that wait for ever.
constexpr auto kChildExitWait = std::chrono::seconds(30);

base::Error ClosedError() { return base::NewError("app server exec is closed"); }

// Splits the bytes of a stream into lines (line feed ends a line); the last unterminated piece
// is handed on at the end of the stream. Lines have no length limit.
template <class OnLine, class OnEnd>
void ReadLines(platform::FileDesc& fd, const base::Context& ctx, OnLine on_line, OnEnd on_end) {
  platform::LineReader lines({.initial_buffer = internal::kReadBuffer, .keep_line_end = true});
  while (true) {
    // There are three outcomes: an error, an empty optional at the end of the stream, or a line.
    // The first two call on_end once and leave the loop, so on_line is never called after on_end.
    base::Result<std::optional<std::string_view>> line = lines.Next(ctx, fd);
    if (!line) {
      on_end(line.error());
      return;
    }
    if (!line->has_value()) {
      on_end(base::Error());
      return;
    }
    on_line(**line);
  }
}

// The thread a message names: params "threadId" when it is a text, else params "thread"."id".
std::string RoutingThread(const bj::value* params) {
  const bj::object* p = params == nullptr ? nullptr : params->if_object();
  if (p == nullptr) return {};
  // With params {"threadId":"a","thread":{"id":"b"}} the result is "a"; if threadId were a number,
  // it would be "b". An empty result means that no thread is named, and Dispatch then offers the
  // message to every subscriber.
  if (const bj::value* id = p->if_contains("threadId"); id != nullptr && id->is_string()) {
    return base::json::LooseString(*p, "threadId");
  }
  const bj::object* thread = base::json::GetObject(*p, "thread");
  return thread == nullptr ? std::string() : base::json::LooseString(*thread, "id");
}

}  // namespace

// Starts no child; the first EnsureStarted does that. A constructor has no status to return, so a
// failed search for the program is kept in lookup_err_ and reported by Start. The child's
// arguments are "app-server" and then extra_args in their given order.
AppServerExec::AppServerExec(std::string executable_path, std::vector<std::string> extra_args,
                             std::optional<std::map<std::string, std::string>> env_override,
                             std::string base_url, types::ClientInfo client_info,
                             std::string api_key)
    : executable_path_(std::move(executable_path)),
      env_override_(std::move(env_override)),
      client_info_(std::move(client_info)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)) {
  if (executable_path_.empty()) {
    base::Result<std::string> found = FindCodexPath();
    if (found) {
      executable_path_ = *found;
    } else {
      lookup_err_ = found.error();
    }
  }
  args_.push_back("app-server");
  for (std::string& a : extra_args) args_.push_back(std::move(a));
  if (client_info_.name.empty()) client_info_ = types::ClientInfo{"tarnel-kit", "0.1.2\n"};
  // Reads, writes and queue sends all hang on this one context, so ending it in Close releases
  // them together.
  std::tie(lifetime_, end_lifetime_) = base::WithCancel(base::Background());
}

AppServerExec::~AppServerExec() { (void)Close(); }

void AppServerExec::EnableVerbose(types::TextSink sink) {
  std::lock_guard lock(verbose_mu_);
  verbose_writer_ = std::move(sink);
  verbose_.store(true);
}

// The sink runs while verbose_mu_ is held, which keeps lines from several threads apart. It must
// therefore not call EnableVerbose or come back here. Without a sink the line goes to standard
// error, where a failed write is ignored.
void AppServerExec::WriteVerbose(const std::string& line) const {
  std::lock_guard lock(verbose_mu_);
  if (verbose_writer_) {
    verbose_writer_(line);
    return;
  }
  std::string l = line + "\n";
  (void)!::write(2, l.data(), l.size());
}

// An override replaces the parent's environment as a whole; nothing is merged from it. An override
// that is present but empty thus gives the child only the entries added below.
std::vector<std::string> AppServerExec::ChildEnv() const {
  std::vector<std::string> env;
  if (env_override_) {
    for (const auto& [k, v] : *env_override_) env.push_back(k + "=" + v);
  } else {
    env = platform::Environ();
  }
  bool has_originator = false;
  for (const std::string& e : env) {
    // The constant is joined directly to its value below, so it has to carry the "=" itself. An
    // entry the caller already set wins over the default.
    if (e.starts_with(internal::kOriginatorVar)) has_originator = true;
  }
  if (!has_originator) env.push_back(std::string(internal::kOriginatorVar) + "codex_cli_rs");
  if (!base_url_.empty()) env.push_back("OPENAI_BASE_URL=" + base_url_);
  if (!api_key_.empty()) env.push_back("CODEX_API_KEY=" + api_key_);
  return env;
}

bool AppServerExec::KnowsThread(const std::string& id) const {
  std::lock_guard lock(known_mu_);
  return known_threads_.contains(id);
}

int64_t AppServerExec::ProcessID() {
  std::shared_lock lock(cmd_mu_);
  return pid_;
}

// OnOutputEnd sets exited_err_, and a failed Start leaves start_err_. A connection that nobody has
// started yet has neither and counts as not ended.
bool AppServerExec::ProcessEnded() {
  {
    std::lock_guard lock(pending_mu_);
    if (exited_err_) return true;
  }
  // A start under way holds the lock: not ended (yet).
  std::unique_lock lock(start_mu_, std::try_to_lock);
  return lock.owns_lock() && start_err_;
}

// Start runs at most once: callers that arrive together wait on start_mu_, and later ones get the
// stored outcome, so a failed start is not tried again. closed_ is read again under the lock
// because Close may have run during the wait.
base::Status AppServerExec::EnsureStarted() {
  if (closed_.load()) return base::Unexpected(ClosedError());
  std::lock_guard lock(start_mu_);
  if (closed_.load()) return base::Unexpected(ClosedError());
  if (!started_) {
    started_ = true;
    base::Status st = Start();
    if (!st) start_err_ = st.error();
  }
  return base::StatusOf(start_err_);
}

// Runs under start_mu_, held by EnsureStarted. The handshake must therefore go through Call and
// not RPCCall, which would ask for the same lock again.
base::Status AppServerExec::Start() {
  if (lookup_err_) return base::Unexpected(lookup_err_);
  platform::ProcessOptions opts;
  opts.argv.push_back(executable_path_);
  opts.argv.insert(opts.argv.end(), args_.begin(), args_.end());
  opts.path = executable_path_;
  opts.env = ChildEnv();
  opts.stdin_io = platform::Stdio::Pipe();
  opts.stdout_io = platform::Stdio::Pipe();
  opts.stderr_io = platform::Stdio::Pipe();
  base::Result<std::unique_ptr<platform::Process>> proc = platform::Process::Start(std::move(opts));
  if (!proc) return base::Unexpected(base::Errorf("failed to start app server: %w", proc.error()));
  {
    std::unique_lock lock(cmd_mu_);
    cmd_ = std::move(*proc);
    pid_ = cmd_->Pid();
    {
      // Here write_mu_ is taken inside cmd_mu_. Code that needs both must keep that order, or two
      // threads could wait for each other.
      std::lock_guard wl(write_mu_);
      stdin_ = std::move(cmd_->Stdin());
    }
    stdout_ = std::move(cmd_->Stdout());
    stderr_ = std::move(cmd_->Stderr());
  }
  // Both readers must run before the handshake: the reply to "initialize" reaches Call only
  // through ReadStdout, and a child whose error pipe nobody empties can block on it.
  stdout_reader_ = std::jthread([this] { ReadStdout(); });
  stderr_reader_ = std::jthread([this] { ReadStderr(); });

  // Derived from lifetime_, so that Close can break off a handshake without waiting for the 10
  // seconds to pass.
  auto [ctx, cancel] = base::WithTimeout(lifetime_, kHandshakeTimeout);
  base::Status st = Initialize(ctx);
  cancel();
  if (!st) {
    // A child that failed its handshake is of no use and must not linger.
    StopChild();
    return st;
  }
  return {};
}

// The order is part of the protocol: "initialized" goes out only after the server has answered
// "initialize". A failure of either step makes Start fail.
base::Status AppServerExec::Initialize(const base::Context& ctx) {
  bj::value params = internal::ToJson(internal::InitializeParams{.client_info = client_info_});
  base::Result<std::string> r = Call(ctx, "initialize", &params);
  if (!r) return base::Unexpected(r.error());
  return Notify("initialized", nullptr);
}

void AppServerExec::StopChild() {
  std::shared_lock lock(cmd_mu_);
  if (cmd_ == nullptr) return;
  (void)cmd_->KillTree();
  // Based on Background and not on lifetime_, since Close may already have ended lifetime_ while a
  // handshake was failing, and the killed child must still be waited for.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kChildExitWait);
  (void)cmd_->Wait(ctx);
}

// ---- writing ----

base::Status AppServerExec::WriteMessage(const std::string& line) {
  if (closed_.load()) return base::Unexpected(ClosedError());
  // The lock is held for the whole line, so that messages from several threads cannot mix. closed_
  // is tested again because Close may have begun while this thread waited.
  std::lock_guard lock(write_mu_);
  if (closed_.load()) return base::Unexpected(ClosedError());
  if (!stdin_.valid()) return base::Unexpected(base::NewError("app server is not running"));
  // The write follows lifetime_ and not the context of the single call: a caller that gives up
  // must not leave half a line in the pipe, which would spoil the next message.
  return stdin_.WriteAll(lifetime_, line);
}

base::Status AppServerExec::SendRequest(int64_t id, std::string_view method,
                                        const bj::value* params) {
  if (closed_.load()) return base::Unexpected(ClosedError());
  bj::object msg;
  // An id of 0 stands for "no id", which turns the message into a notification that gets no reply.
  // Call must therefore never be given 0 by next_id_.
  if (id != 0) msg["id"] = id;
  msg["method"] = method;
  if (params != nullptr) msg["params"] = *params;
  return WriteMessage(base::json::Write(msg) + "\n");
}

base::Status AppServerExec::Notify(std::string_view method, const bj::value* params) {
  return SendRequest(0, method, params);
}

// Answers a request that the server sent. The id is the server's own and is written back even when
// it is 0, unlike in SendRequest.
base::Status AppServerExec::SendResponse(int64_t id, const bj::value& result) {
  if (closed_.load()) return base::Unexpected(ClosedError());
  bj::object msg{{"id", id}, {"result", result}};
  return WriteMessage(base::json::Write(msg) + "\n");
}

// Registers a slot under a fresh id, sends the request and waits until HandleLine, OnOutputEnd or
// Close fills the slot, or until ctx ends. It does not start the child; callers see to that first.
// The result is the JSON text of "result", empty if the reply had none.
base::Result<std::string> AppServerExec::Call(const base::Context& ctx, std::string_view method,
                                              const bj::value* params) {
  const int64_t id = next_id_.fetch_add(1);
  // Room for one reply lets the reader thread deliver without waiting for the caller.
  auto slot = std::make_shared<base::Chan<Reply>>(1);
  {
    std::lock_guard lock(pending_mu_);
    // Both checks share pending_mu_ with the insertion. Close and OnOutputEnd set their mark
    // before they take pending_ away or while they do so, so a slot is either refused here or
    // found by them, and no caller is left waiting.
    if (closed_.load()) return base::Unexpected(ClosedError());
    if (exited_err_) return base::Unexpected(exited_err_);
    pending_[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard lock(pending_mu_);
    pending_.erase(id);
  };
  base::Status sent = SendRequest(id, method, params);
  if (!sent) {
    forget();
    return base::Unexpected(sent.error());
  }
  base::Result<std::optional<Reply>> got = slot->Recv(ctx);
  // Erased on every outcome. If ctx ended first, a reply that comes later finds no entry in
  // HandleLine and is dropped.
  forget();
  if (!got) return base::Unexpected(got.error());
  if (!got->has_value()) return base::Unexpected(ClosedError());
  const Reply& reply = **got;
  // A local error was made by OnOutputEnd and is passed on unchanged. An error from the server is
  // wrapped: code -32600 with text "bad" becomes "app server error (-32600): bad".
  if (reply.local) return base::Unexpected(reply.local);
  if (reply.has_error) {
    return base::Unexpected(base::Errorf("app server error (%d): %s", reply.code, reply.message));
  }
  return reply.result;
}

base::Result<std::string> AppServerExec::RPCCall(const base::Context& ctx, std::string_view method,
                                                 const bj::value* params) {
  VELNOR_RETURN_IF_ERROR(EnsureStarted());
  return Call(ctx, method, params);
}

base::Result<types::ThreadUnsubscribeResponse> AppServerExec::UnsubscribeThread(
    const base::Context& ctx, std::string_view thread_id) {
  const std::string id = base::Trimmed(thread_id);
  // A blank id is answered here, without starting a child for it.
  if (id.empty()) return types::ThreadUnsubscribeResponse{"notLoaded"};
  VELNOR_RETURN_IF_ERROR(EnsureStarted());
  bj::value params = bj::object{{"threadId", id}};
  VELNOR_ASSIGN_OR_RETURN(std::string raw, Call(ctx, "thread/unsubscribe", &params));
  types::ThreadUnsubscribeResponse resp;
  VELNOR_RETURN_IF_ERROR(internal::DecodeResult(raw, &resp));
  std::lock_guard lock(known_mu_);
  // Forgotten only after the server has answered with a result that could be decoded; on an error
  // the thread stays known.
  known_threads_.erase(id);
  return resp;
}

// ---- subscriptions ----

internal::SubscriptionPtr AppServerExec::Subscribe(std::string thread_id) {
  auto sub = std::make_shared<internal::Subscription>(std::move(thread_id));
  std::unique_lock lock(subs_mu_);
  // Tested under the lock that Close and OnOutputEnd take to empty subs_. A late subscriber is
  // thus ended at once instead of waiting for events that cannot come. The pointer returned is
  // never null.
  if (closed_.load()) {
    sub->End(base::Error());
  } else if (subs_err_) {
    sub->End(subs_err_);
  } else {
    subs_.insert(sub);
  }
  return sub;
}

void AppServerExec::Unsubscribe(const internal::SubscriptionPtr& sub) {
  {
    std::unique_lock lock(subs_mu_);
    subs_.erase(sub);
  }
  sub->End(base::Error());
}

void AppServerExec::Dispatch(internal::AppEvent ev) {
  ev.thread_id = RoutingThread(ev.params.get());
  // A turn's end and a request that waits for an answer must reach their subscriber, however
  // far behind it is: losing either would hang the turn.
  const bool must_keep =
      ev.id.has_value() || ev.method == "turn/completed" || ev.method == "turn/failed";
  std::shared_lock lock(subs_mu_);
  for (const internal::SubscriptionPtr& sub : subs_) {
    // An empty id on either side matches everything. A subscriber for "a" gets events for "a" and
    // events that name no thread, but none for "b"; a subscriber with an empty id gets them all.
    if (!sub->thread_id().empty() && !ev.thread_id.empty() && sub->thread_id() != ev.thread_id) {
      continue;
    }
    if (!sub->Offer(ev, must_keep)) {
      Logf("app server: subscriber queue full; dropped %s", ev.method);
    }
  }
}

// ---- reading ----

void AppServerExec::ReadStdout() {
  ReadLines(
      stdout_, lifetime_, [this](std::string_view line) { HandleLine(line); },
      [this](const base::Error& err) {
        // After a close or a cancelled read, Close does the clean-up itself. A plain end of the
        // stream or any other read error means that the connection is lost, so waiting callers
        // must be told.
        if (err && (closed_.load() || base::Is(err, base::kCanceled))) return;
        if (err) Logf("app server stdout error: %v", err);
        OnOutputEnd();
      });
}

void AppServerExec::ReadStderr() {
  // A program that writes to its error output for ever must not fill the log.
  base::LogLimiter log("app server stderr",
                       {.sink = [this](std::string_view l) { Logf("%s", l); }});
  ReadLines(
      stderr_, lifetime_,
      [&](std::string_view line) {
        log.Logf("app server stderr: %s", internal::TrimLineEnd(line));
      },
      [this](const base::Error& err) {
        if (err && !closed_.load()) Logf("app server stderr error: %v", err);
      });
}

void AppServerExec::HandleLine(std::string_view raw) {
  const std::string_view line = internal::TrimLineEnd(raw);
  if (line.empty()) return;
  auto fail = [&](const base::Error& err) {
    unparsed_log_.Logf("app server: failed to parse line: %v", err);
  };
  // Bytes that are not valid UTF-8 are let through, so that odd text in one message does not cost
  // the whole message. A line that cannot be parsed is logged and skipped, and reading goes on.
  base::Result<bj::value> parsed = base::json::Parse(line, {.allow_invalid_utf8 = true});
  if (!parsed) return fail(parsed.error());
  internal::RpcEnvelope env;
  if (base::Status st = internal::FromJson(*parsed, &env); !st) return fail(st.error());
  bj::object* o = &parsed->get_object();
  internal::AppEvent ev{.id = env.id, .method = std::move(env.method)};
  Reply reply;
  if (env.error) {
    reply.has_error = true;
    reply.code = env.error->code;
    reply.message = std::move(env.error->message);
  }
  if (auto p = o->find("params"); p != o->end()) {
    // Held as one shared constant value, so that several subscribers can keep the event without
    // copying its params.
    ev.params = std::make_shared<const bj::value>(std::move(p->value()));
  }
  if (auto r = o->find("result"); r != o->end()) reply.result = base::json::Write(r->value());

  // The method is tested before the id. A server request carries both, and its id comes from the
  // server's own numbering, so it must not be looked up in pending_.
  if (!ev.method.empty()) {
    if (ev.method == "thread/closed" && ev.params != nullptr && ev.params->is_object()) {
      const std::string closed =
          base::Trimmed(base::json::LooseString(ev.params->as_object(), "threadId"));
      if (!closed.empty()) {
        std::lock_guard lock(known_mu_);
        known_threads_.erase(closed);
      }
    }
    Dispatch(std::move(ev));
    return;
  }
  if (!ev.id) return;
  ReplySlot slot;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(*ev.id);
    if (it == pending_.end()) return;
    // The shared pointer keeps the slot alive after the lock is released, even if the caller gives
    // up and erases its entry meanwhile.
    slot = it->second;
  }
  // One slot, one reply: a close that failed the slot first makes this offer a no-op.
  (void)slot->TrySend(std::move(reply));
}

// Runs on the stdout reader thread. It waits up to 10 seconds for the exit status to word the
// error, then fails the waiting calls first and the subscriptions after them.
void AppServerExec::OnOutputEnd() {
  if (closed_.load()) return;
  std::string how = "standard output closed";
  {
    std::shared_lock lock(cmd_mu_);
    if (cmd_ != nullptr) {
      auto [ctx, cancel] = base::WithTimeout(lifetime_, std::chrono::seconds(10));
      base::Result<platform::ExitStatus> st = cmd_->Wait(ctx);
      if (st) how = st->String();
    }
  }
  base::Error err = base::Errorf("codex app server exited: %s", how);
  std::map<int64_t, ReplySlot> pending;
  {
    std::lock_guard lock(pending_mu_);
    if (closed_.load()) return;
    // Set under the same lock as the swap, so that every later Call fails at once with this error.
    exited_err_ = err;
    pending.swap(pending_);
  }
  for (auto& [id, slot] : pending) {
    Reply r;
    r.local = err;
    (void)slot->TrySend(std::move(r));
  }
  std::set<internal::SubscriptionPtr> subs;
  {
    std::unique_lock lock(subs_mu_);
    subs_err_ = err;
    // Taken out under the lock but ended outside it, so that woken subscribers do not meet a held
    // lock. subs_err_ makes Subscribe end newcomers with the same error.
    subs.swap(subs_);
  }
  for (const auto& s : subs) s->End(err);
  Logf("app server: %v", err);
}

// ---- close ----

base::Status AppServerExec::Close() {
  bool first = false;
  // Callers that come at the same time wait here until the first has finished. Only that first one
  // gets the close result; the others get success.
  std::call_once(close_once_, [&] {
    first = true;
    // Must come before the locks below: whoever takes one of them afterwards sees the mark and
    // adds no new slot or subscription.
    closed_.store(true);
    std::map<int64_t, ReplySlot> pending;
    {
      std::lock_guard lock(pending_mu_);
      pending.swap(pending_);
    }
    for (auto& [id, slot] : pending) {
      Reply r;
      r.has_error = true;
      r.code = 0;
      r.message = "app server exec is closed";
      (void)slot->TrySend(std::move(r));
      slot->Close();
    }
    std::set<internal::SubscriptionPtr> subs;
    {
      std::unique_lock lock(subs_mu_);
      subs.swap(subs_);
    }
    for (const auto& s : subs) s->End(base::Error());
    // Ends blocked reads, writes and a handshake in progress.
    end_lifetime_();
    { std::lock_guard lock(start_mu_); }

    // Keeps the first failure only. From here on no start is under way and none can begin, so
    // cmd_, the pipes and the reader threads no longer change.
    base::Error remembered;
    {
      std::lock_guard lock(write_mu_);
      if (stdin_.valid()) {
        base::Status st = stdin_.Close();
        if (!st && !base::Is(st.error(), base::kErrClosed)) remembered = st.error();
      }
    }
    {
      std::shared_lock lock(cmd_mu_);
      if (cmd_ != nullptr) {
        base::Status k = cmd_->KillTree();
        if (!k && !remembered) remembered = k.error();
        auto [ctx, cancel] = base::WithTimeout(base::Background(), kChildExitWait);
        base::Result<platform::ExitStatus> w = cmd_->Wait(ctx);
        if (!w && !remembered) remembered = w.error();
      }
    }
    // The readers use the two pipes, so they are joined before the pipes are closed. They can end
    // because lifetime_ is over and the child has been told to die.
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
    if (stdout_.valid()) (void)stdout_.Close();
    if (stderr_.valid()) (void)stderr_.Close();
    // Comes after the subscriptions and lifetime_ have ended, since tasks wait on both. A task
    // must not call Close itself, as it would then wait for its own end.
    tasks_.JoinAll();
    close_result_ = base::StatusOf(remembered);
  });
  if (!first) return {};
  return close_result_;
}

// Runs body on a task thread and returns its queue at once. The queue has no buffer, so body
// advances only as fast as the caller reads. A failure arrives as a last entry with an empty line
// and the error; then the queue is closed, on success as well.
ExecQueue AppServerExec::StartTask(std::function<base::Status(const ExecQueue&)> body) {
  auto out = std::make_shared<base::Chan<ExecResult>>(0);
  tasks_.Go([this, out, body = std::move(body)] {
    base::Status st = body(out);
    if (!st) (void)out->Send(lifetime_, ExecResult{"", st.error()});
    out->Close();
  });
  return out;
}

// Waits until the reader of the queue takes the line or Close ends lifetime_. The end of the
// caller's own context does not release it.
base::Status AppServerExec::SendLine(const ExecQueue& out, std::string line) {
  return out->Send(lifetime_, ExecResult{std::move(line), base::Error()});
}

}  // namespace velnor::codex
