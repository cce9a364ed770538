/*
 * Turns one user input into a stream of typed events and keeps the conversation's id and
 * collaboration mode between runs. A run that is not a built-in slash command builds its arguments
 * from the thread's options and stored state, starts the transport and gives the resulting queue
 * to Pump, whose background task parses each line and hands it to the reader. That task also
 * records the id the server reports, so id and mode live in a shared, mutex-guarded state.
 * Subscriptions and direct requests need a transport that offers the matching interface, found by
 * dynamic cast, and return an error otherwise. Changing the mode combines both: it subscribes,
 * sends the request and waits for the confirming event.
 */
#include "lib/codex/thread.h"

#include <unistd.h>

#include <boost/json/value.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/codex/internal/app_server.h"
#include "lib/codex/internal/common.h"
#include "lib/codex/internal/exec_transport.h"
#include "lib/codex/internal/messages.h"
#include "lib/codex/internal/slash.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;
using types::ThreadEventPtr;

constexpr auto kSettingsConfirmWait = std::chrono::seconds(5);

// Builds the event through which transport and parse failures reach the reader once a stream
// exists.
ThreadEventPtr ErrorEvent(std::string message) {
  auto e = std::make_shared<types::ThreadErrorEvent>();
  e->type = "error";
  e->message = std::move(message);
  return e;
}

// A value made of whitespace alone counts as missing.
bool NonBlank(const bj::object& o, std::string_view key) {
  return !base::TrimSpace(base::json::LooseString(o, key)).empty();
}

// Whether an "error" line says what went wrong: a message of another kind than text tells
// nothing (the line is passed on raw).
bool HasThreadErrorMessage(const bj::object& o) {
  // A null message does not settle the question, so a nested text as in
  // {"message":null,"error":{"message":"x"}} is still found. With "message":5 the answer is false
  // even if the nested object has a text.
  if (const bj::value* m = o.if_contains("message"); m != nullptr && !m->is_null()) {
    if (!m->is_string()) return false;
  }
  if (NonBlank(o, "message")) return true;
  const bj::object* e = base::json::GetObject(o, "error");
  return e != nullptr && NonBlank(*e, "message");
}

}  // namespace

base::Result<ThreadEventPtr> ParseThreadEvent(std::string_view line) {
  // Invalid UTF-8 is accepted so that stray bytes in a line's text do not end the whole stream
  // with a parse error.
  base::Result<bj::value> v = base::json::Parse(line, {.allow_invalid_utf8 = true});
  if (!v) return base::Unexpected(base::Errorf("failed to parse event: %w", v.error()));
  internal::EventHead head;
  if (base::Status st = internal::FromJson(*v, &head); !st) {
    return base::Unexpected(base::Errorf("failed to parse event: %w", st.error()));
  }
  std::string& type = head.type;
  // get_object does not check the kind of the value, so this relies on the head decoding above
  // having failed for anything but an object. The pointer refers into v, which must stay in place
  // until the last use of o.
  const bj::object* o = &v->get_object();
  if (type.empty()) {
    return base::Unexpected(base::Errorf("event missing type field: %s", line));
  }
  // Slash-separated names are brought to the dotted form before decoding, so "turn/completed" and
  // "turn.completed" take the same path.
  const std::string norm = base::ReplaceAll(type, "/", ".");
  // An "error" line without a usable message skips typed decoding and ends up as a raw event,
  // where its content is kept.
  if (norm != "error" || HasThreadErrorMessage(*o)) {
    base::Result<ThreadEventPtr> e = types::DecodeTypedEvent(norm, *o);
    if (!e) return base::Unexpected(base::Errorf("failed to unmarshal %s: %w", norm, e.error()));
    // A null result without an error is not a failure: the line falls through to the raw event
    // below.
    if (*e != nullptr) return *e;
  }
  // The raw event carries the type as it was received, slashes included, not the normalized name.
  // Moving v is possible only here, after the last use of o.
  auto raw = std::make_shared<types::RawEvent>();
  raw->type = std::move(type);
  raw->raw = std::move(*v);
  return ThreadEventPtr(std::move(raw));
}

Thread::Thread(std::shared_ptr<Exec> exec, types::CodexOptions options,
               std::optional<std::string> id, types::ThreadOptions thread_options)
    : exec_(std::move(exec)),
      options_(std::move(options)),
      state_(std::make_shared<State>()),
      thread_options_(std::move(thread_options)) {
  // Without an id the thread starts unnamed; the id is filled in later by the pump or by
  // EnsureAppServerThread.
  state_->id = std::move(id);
  state_->collaboration_mode = thread_options_.collaboration_mode;
}

std::optional<std::string> Thread::ID() const {
  // The pump's task may write the id at the same time, so callers get a copy made under the lock.
  std::lock_guard lock(state_->mu);
  return state_->id;
}

std::optional<types::CollaborationMode> Thread::collaboration_mode() const {
  std::lock_guard lock(state_->mu);
  return state_->collaboration_mode;
}

base::Result<types::StreamedTurn> Thread::RunStreamed(const RunInput& input, RunOptions opts) {
  // Text that looks like a slash command but names no built-in one is sent on as ordinary input.
  if (std::optional<SlashCommand> cmd = ParseSlashCommand(input);
      cmd && IsBuiltinSlashCommand(cmd->name)) {
    return RunSlashStreamed(*this, *cmd, opts);
  }
  return RunStreamedInternal(input, opts);
}

base::Result<types::StreamedTurn> Thread::RunStreamedInternal(const RunInput& input,
                                                              const RunOptions& opts) {
  // The schema file is made before anything is started, so a failure here can be returned
  // directly. Its cleanup goes to Pump, which keeps the file in place while the transport's lines
  // are being forwarded.
  base::Result<OutputSchemaFile> schema = CreateOutputSchemaFile(opts.output_schema.get());
  if (!schema) {
    return base::Unexpected(
        base::Errorf("failed to create output schema file: %w", schema.error()));
  }
  std::string text;
  std::vector<std::string> images;
  std::vector<types::UserInput> items;
  // The transport gets the input in two shapes: a flat text with image paths, and the item list.
  // An empty input leaves both empty.
  if (const auto* s = std::get_if<std::string>(&input)) {
    text = *s;
    items.push_back(types::UserInput{.type = "text", .text = *s});
  } else if (const auto* list = std::get_if<std::vector<types::UserInput>>(&input)) {
    std::vector<std::string> texts;
    for (const types::UserInput& in : *list) {
      if (in.type == "text") texts.push_back(in.text);
      if (in.type == "local_image") images.push_back(in.path);
    }
    // Text items are joined by a blank line, so "a" and "b" become "a\n\nb". Items that are
    // neither text nor local images appear only in the item list.
    text = base::JoinStrings(texts, "\n\n");
    items = *list;
  }
  const base::Context ctx = opts.turn_context.value_or(base::Background());
  CodexExecArgs args = BuildExecArgs(std::move(text), std::move(items), std::move(images),
                                     schema->schema_path, ctx, opts.collaboration_mode);
  return Pump(exec_->Run(std::move(args)), ctx, schema->cleanup);
}

CodexExecArgs Thread::BuildExecArgs(std::string text, std::vector<types::UserInput> items,
                                    std::vector<std::string> images, std::string schema_path,
                                    const base::Context& ctx,
                                    const std::optional<types::CollaborationMode>& mode) {
  CodexExecArgs a;
  {
    std::lock_guard lock(state_->mu);
    // A mode given for one run replaces the stored one, so later runs without a mode use it too.
    // It is stored before the transport starts and stays even if the run then fails. Mode and id
    // are read under the same lock, so the arguments hold a matching pair.
    if (mode) state_->collaboration_mode = mode;
    a.collaboration_mode = state_->collaboration_mode;
    a.thread_id = state_->id;
  }
  const types::ThreadOptions& o = thread_options_;
  a.input = std::move(text);
  a.input_items = std::move(items);
  a.base_url = options_.base_url;
  a.api_key = options_.api_key;
  a.images = std::move(images);
  a.model = o.model;
  a.model_provider = o.model_provider;
  a.sandbox_mode = o.sandbox_mode;
  a.working_directory = o.working_directory;
  a.developer_instructions = o.developer_instructions;
  a.additional_directories = o.additional_directories;
  a.skip_git_repo_check = o.skip_git_repo_check;
  a.disable_skills = o.disable_skills;
  a.output_schema_file = std::move(schema_path);
  a.fast_service = o.fast_service;
  a.model_reasoning_effort = o.model_reasoning_effort;
  a.context = ctx;
  a.network_access_enabled = o.network_access_enabled;
  a.web_search_mode = o.web_search_mode;
  a.web_search_enabled = o.web_search_enabled;
  a.approval_policy = o.approval_policy;
  a.approval_handler = o.approval_handler;
  a.ask_user_handler = o.ask_user_handler;
  return a;
}

CodexExecArgs Thread::ContextOnlyArgs(const base::Context& ctx) {
  // Passing no mode leaves the stored one untouched and still copies it into the arguments.
  return BuildExecArgs("", {}, {}, "", ctx, std::nullopt);
}

types::StreamedTurn Thread::Pump(ExecQueue in, const base::Context& ctx,
                                 std::function<base::Status()> cleanup) {
  // The channel has no buffer, so each event waits for the reader to take it.
  auto out = std::make_shared<base::Chan<ThreadEventPtr>>(0);
  // The task holds the state itself and does not capture this, so the Thread may be destroyed
  // while its stream is still being read.
  std::shared_ptr<State> state = state_;
  const base::Context lifetime = exec_->Lifetime();
  exec_->Go([in, out, ctx, cleanup = std::move(cleanup), state, lifetime] {
    auto linked = internal::Link(ctx, lifetime);
    while (true) {
      // Waiting depends on the transport's lifetime alone; the end of the caller's context is
      // noticed at the send below. A result without a value means the queue has closed.
      base::Result<std::optional<ExecResult>> next = in->Recv(lifetime);
      if (!next || !next->has_value()) break;
      ExecResult& r = **next;
      ThreadEventPtr ev;
      bool last = false;
      // A transport error and an unreadable line are handled alike: one error event is sent, then
      // forwarding stops even if more lines are queued.
      if (r.error) {
        ev = ErrorEvent(r.error.Message());
        last = true;
      } else if (base::Result<ThreadEventPtr> parsed = ParseThreadEvent(r.line); !parsed) {
        ev = ErrorEvent(parsed.error().Message());
        last = true;
      } else {
        ev = *parsed;
      }
      // The id is stored before the event is handed over, so a reader that has received the
      // thread-started event already finds it through ID().
      if (auto* started = dynamic_cast<types::ThreadStartedEvent*>(ev.get())) {
        std::lock_guard lock(state->mu);
        state->id = started->thread_id;
      }
      // Every hand-over, the final error event included, gives up when the reader's context
      // ends, so a reader that has gone never holds the pump.
      if (!out->Send(linked->ctx, ev)) break;
      if (last) break;
    }
    // Cleanup runs before the channel closes, so a reader that sees the end knows it has been
    // attempted. A failure is only written to standard error and adds no event. Subscriptions pass
    // no cleanup.
    if (cleanup) {
      base::Status st = cleanup();
      if (!st) {
        std::string msg = base::Sprintf("Warning: failed to cleanup schema file: %v\n", st.error());
        (void)!::write(2, msg.data(), msg.size());
      }
    }
    // Closing comes before the draining below, so the reader does not wait for the transport to
    // finish.
    out->Close();
    // The transport's task hands over every line and waits for each to be taken; taking the
    // rest lets it reach its end and release its subscription.
    while (true) {
      base::Result<std::optional<ExecResult>> next = in->Recv(lifetime);
      if (!next || !next->has_value()) break;
    }
  });
  return types::StreamedTurn{out};
}

types::StreamedTurn Thread::SyntheticMessageStream(const base::Context& ctx,
                                                   std::string_view text) {
  auto out = std::make_shared<base::Chan<ThreadEventPtr>>(0);
  const base::Context lifetime = exec_->Lifetime();
  // The text is copied into the task because the caller's view may be gone by the time it runs.
  // The lines pass through the same parser as server lines, so the reader sees ordinary typed
  // events.
  exec_->Go([out, ctx, lifetime, text = std::string(text)] {
    auto linked = internal::Link(ctx, lifetime);
    for (const std::string& line : internal::SyntheticMessageLines(text)) {
      base::Result<ThreadEventPtr> ev = ParseThreadEvent(line);
      if (!ev || !out->Send(linked->ctx, *ev)) break;
    }
    out->Close();
  });
  return types::StreamedTurn{out};
}

base::Status Thread::SetCollaborationMode(const base::Context& ctx,
                                          const std::optional<types::CollaborationMode>& mode) {
  if (!mode) return base::Unexpected(base::NewError("collaboration mode required"));
  // The thread must exist first, since SubscribeEvents refuses a thread without an id.
  VELNOR_ASSIGN_OR_RETURN(std::string id, EnsureAppServerThread(ctx));
  std::optional<types::CollaborationMode> completed =
      BuildCollaborationMode(mode, thread_options_.model, thread_options_.model_reasoning_effort);
  auto [sub_ctx, cancel] = base::WithCancel(ctx);
  // Ends the subscription's context on each return path below, including the early returns hidden
  // in the macros; otherwise the pump could stay blocked on a stream nobody reads.
  struct CancelOnExit {
    base::CancelFunc c;
    ~CancelOnExit() { c(); }
  } cancel_on_exit{cancel};
  // A watching stream: one that interrupted on cancellation would stop the caller's next
  // turn if it began within the stream's grace period.
  VELNOR_ASSIGN_OR_RETURN(types::StreamedTurn stream,
                          SubscribeEvents(sub_ctx, /*watch_only=*/true));
  // The subscription is already open at this point. With the opposite order, a confirmation sent
  // right after the request could be missed and the wait would time out.
  bj::value params = bj::object{{"collaborationMode", types::ToJson(*completed)}, {"threadId", id}};
  VELNOR_RETURN_IF_ERROR(AppServerRPCTyped(ctx, "thread/settings/update", &params, {}));
  // The deadline is fixed once, before the loop, so unrelated events arriving meanwhile do not
  // extend the wait.
  const auto deadline = base::Clock::now() + kSettingsConfirmWait;
  while (true) {
    bool closed = false, confirmed = false;
    base::Result<size_t> r = base::SelectUntil(
        ctx, deadline, {base::RecvCase(*stream.events, [&](std::optional<ThreadEventPtr> ev) {
          if (!ev) {
            closed = true;
            return;
          }
          // The confirmation is looked for among raw events only; events decoded to another type
          // are taken and ignored.
          if (auto* raw = dynamic_cast<types::RawEvent*>(ev->get())) {
            confirmed = ThreadSettingsCollaborationModeLineMatches(raw->raw.Text(), id, mode->mode);
          }
        })});
    // Reached when the caller's context ends before a confirmation, among other failures of the
    // wait.
    if (!r) return base::Unexpected(r.error());
    if (*r == base::kSelectTimeout) {
      return base::Unexpected(
          base::Errorf("timed out waiting for thread settings collaboration mode %q", mode->mode));
    }
    if (closed) return base::Unexpected(base::NewError("thread settings stream closed"));
    if (confirmed) break;
  }
  // The stored mode changes only after the confirmation, so a refused or timed-out request leaves
  // the old one. What is stored is the caller's mode, not the completed form that was sent.
  std::lock_guard lock(state_->mu);
  state_->collaboration_mode = mode;
  return {};
}

base::Result<types::ThreadUnsubscribeResponse> Thread::Unsubscribe(const base::Context& ctx) {
  const std::string id = base::Trimmed(ID().value_or(""));
  // A thread without an id has nothing to release on the server, so this succeeds without sending
  // a request.
  if (id.empty()) return types::ThreadUnsubscribeResponse{"notLoaded"};
  // A transport with its own unsubscribe operation takes precedence; the plain request below is
  // the fallback.
  if (auto* u = dynamic_cast<ThreadUnsubscribeExec*>(exec_.get())) {
    return u->UnsubscribeThread(ctx, id);
  }
  types::ThreadUnsubscribeResponse resp;
  bj::value params = bj::object{{"threadId", id}};
  auto decode = [&](const bj::value& v) -> base::Status { return types::FromJson(v, &resp); };
  VELNOR_RETURN_IF_ERROR(AppServerRPCTyped(ctx, "thread/unsubscribe", &params, decode));
  return resp;
}

base::Result<types::StreamedTurn> Thread::SubscribeEvents(const base::Context& ctx,
                                                          bool watch_only) {
  // The transport is checked before the id, so a transport without subscriptions gives that error
  // even for a thread that has no id yet.
  auto* te = dynamic_cast<ThreadEventsExec*>(exec_.get());
  if (te == nullptr) {
    return base::Unexpected(
        base::NewError("thread event subscription requires app-server transport"));
  }
  if (base::Trimmed(ID().value_or("")).empty()) {
    return base::Unexpected(base::NewError("thread id required"));
  }
  CodexExecArgs args = ContextOnlyArgs(ctx);
  // Set after the arguments are built, because BuildExecArgs does not fill this field.
  args.watch_only = watch_only;
  return Pump(te->SubscribeThreadEvents(std::move(args)), ctx, {});
}

base::Status Thread::AppServerRPCTyped(const base::Context& ctx, std::string_view method,
                                       const bj::value* params, const ResultDecoder& decode) {
  auto* rpc = dynamic_cast<AppServerRPCExec*>(exec_.get());
  if (rpc == nullptr) {
    return base::Unexpected(base::Errorf("%s requires app-server transport", method));
  }
  VELNOR_ASSIGN_OR_RETURN(std::string raw, rpc->RPCCall(ctx, method, params));
  // Without a decoder the reply's content is ignored, even when empty; SetCollaborationMode relies
  // on this and waits for the event instead.
  if (!decode) return {};
  if (raw.empty()) return base::Unexpected(base::NewError("unexpected end of JSON input"));
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(raw, {.allow_invalid_utf8 = true}));
  return decode(v);
}

base::Result<std::string> Thread::EnsureAppServerThread(const base::Context& ctx) {
  // Trimming serves only to detect a blank id; the stored id is returned unchanged.
  if (std::optional<std::string> id = ID(); id && !base::Trimmed(*id).empty()) return *id;
  // Sorting gives the request's parameters a stable key order.
  bj::value params =
      base::json::SortedKeys(internal::ToJson(internal::ThreadOptionsContext(thread_options_)));
  std::string id;
  auto decode = [&](const bj::value& v) -> base::Status {
    // The value is written back to text because the extraction works on text. This decoder reports
    // success even if no id was found, leaving the blank check below to produce the error.
    id = internal::ExtractThreadID(base::json::Write(v));
    return {};
  };
  VELNOR_RETURN_IF_ERROR(AppServerRPCTyped(ctx, "thread/start", &params, decode));
  if (base::Trimmed(id).empty()) {
    return base::Unexpected(base::NewError("thread/start did not return thread id"));
  }
  // The lock is taken only after the reply, so ID() and the pump are not held up while the request
  // is under way.
  std::lock_guard lock(state_->mu);
  state_->id = id;
  return id;
}

bool ThreadSettingsCollaborationModeLineMatches(std::string_view line, std::string_view thread_id,
                                                std::string_view mode) {
  base::Result<bj::value> v = base::json::Parse(line, {.allow_invalid_utf8 = true});
  internal::ThreadSettingsLine l;
  // A line that does not parse or carries no thread settings is simply no match, since the watched
  // stream holds other messages too.
  if (!v || !internal::FromJson(*v, &l) || !l.thread_settings) return false;
  // The ids are compared only when both are present. A line for "t2" is rejected when waiting on
  // "t1", while a line without an id can still match.
  if (!l.thread_id.empty() && !thread_id.empty() && l.thread_id != thread_id) return false;
  const std::optional<types::CollaborationMode>& m = l.thread_settings->collaboration_mode;
  // Only the mode's name has to agree; differences in the other settings do not prevent a match.
  return m && m->mode == mode;
}

}  // namespace velnor::codex
