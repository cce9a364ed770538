// The turn of a command session: the message is a shell command run in the session's
// long-lived shell; its output streams as the updates of one "execute" tool call, bounded by an
// output limiter, and the turn is stored as a user exchange, an empty agent exchange and the
// final tool call. A command that succeeded or was cancelled joins the root's command history.
#include <boost/json.hpp>

#include <optional>
#include <thread>

#include "lib/base/chan.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/commandexec/history.h"
#include "server/internal/usecase/internal/command_turn.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

namespace types = agent::types;

namespace internal {
namespace {

// The call is taken by value, so the caller's base call keeps its "running" status and empty
// content for the next event. Meta and content are replaced whole, not merged: an update must
// carry everything its receiver needs.
types::ToolCall withText(types::ToolCall call, std::string status, boost::json::object meta,
                         std::string text) {
  call.status = std::move(status);
  call.meta = base::json::Value(std::move(meta));
  call.content = {types::ToolCallContentItem{.type = "text", .text = std::move(text)}};
  return call;
}

// An empty callback makes this a no-op, which lets a turn run and be stored without a listener.
// Callers need no check of their own.
void send(const UpdateFunc& on_update, std::string_view type, types::EventData data) {
  if (on_update) on_update(types::Event{.type = std::string(type), .data = std::move(data)});
}

}  // namespace

// A null registry becomes a null pool, which PoolShells answers with an empty list. The null case
// thus ends as an empty shell list in the start request, not as a crash here.
std::vector<commandexec::ShellSpec> ConfiguredShells(Registry* registry) {
  return PoolShells(registry == nullptr ? nullptr : registry->GetAgentPool());
}

// Translates the agent configuration into the shell specs that StartInSession takes, in the
// configured order. Only the four fields below are carried over; a shell's name and its list of
// systems are not.
std::vector<commandexec::ShellSpec> PoolShells(const agent::Pool* pool) {
  std::vector<commandexec::ShellSpec> out;
  if (pool == nullptr) return out;
  for (const agent::Shell& s : pool->Config().shells) {
    commandexec::ShellSpec spec{
        .command = s.command, .args = s.args, .command_prefix = s.command_prefix};
    // An empty configured list means the defaults of the shell's kind.
    if (!s.long_shell_args.empty()) spec.long_shell_args = s.long_shell_args;
    out.push_back(std::move(spec));
  }
  return out;
}

// Sends what the limiter has gathered since the last flush as one "running" update. The limiter
// decides through f.report whether there is anything to tell, so a quiet period sends no event.
// Without a callback it returns before Flush and the limiter is left as it was.
void FlushCommandOutput(const UpdateFunc& on_update, commandexec::OutputLimiter* limiter,
                        const types::ToolCall& call) {
  if (!on_update || limiter == nullptr) return;
  commandexec::FlushResult f = limiter->Flush();
  if (!f.report) return;
  // skippedBytes is what this flush left out of its text because more arrived than one stream
  // window holds. Shown and skipped bytes, added over the updates of a turn, give the whole
  // output.
  boost::json::object meta{{"source", "userShell"},
                           {"phase", "stream"},
                           {"outputMode", "ring"},
                           {"skippedBytes", f.skipped}};
  send(on_update, types::kEventToolUpdate,
       withText(call, "running", std::move(meta), std::move(f.text)));
}

// Reads what is left in the output channel until it is closed or the time is up. With a null
// limiter the chunks are still received but thrown away.
void DrainCommandOutput(commandexec::OutputChan& out, commandexec::OutputLimiter* limiter,
                        base::Duration limit) {
  // The deadline is fixed once, before the loop. A limit counted afresh for each chunk would let a
  // process that keeps writing hold the turn open without end.
  const auto deadline = base::Clock::now() + limit;
  for (bool open = true; open;) {
    auto sel = base::SelectUntil(base::Background(), deadline,
                                 {base::RecvCase(out, [&](std::optional<std::string> chunk) {
                                   if (!chunk) {
                                     open = false;
                                   } else if (limiter != nullptr) {
                                     limiter->Write(*chunk);
                                   }
                                 })});
    // An error and a timeout both end the drain quietly: what has reached the limiter by then is
    // what the turn shows.
    if (!sel || *sel == base::kSelectTimeout) return;
  }
}

// Escalates from interrupt to terminate to killing the whole tree, with a pause after each of the
// first two steps. The caller cancels ctx once the command's result is in; the pause then returns
// false and the harsher steps are skipped. ctx must not be the turn's own context, which has
// already ended when this starts.
void StopCommandProcess(const base::Context& ctx, commandexec::Process* proc) {
  // Each step is asked for whatever the earlier one did; their errors change nothing.
  (void)proc->Interrupt();
  if (!base::SleepFor(ctx, kCommandInterruptGrace)) return;
  (void)proc->Terminate();
  if (!base::SleepFor(ctx, kCommandTerminateGrace)) return;
  (void)proc->KillTree();
}

// Stores the three parts of a turn in order: the user exchange, the agent exchange, then the tool
// call. The order matters because the tool call hangs on the sequence number the agent exchange
// returns. In a new session the user exchange gets 1 and the reply 2, so the call is stored under
// 2. The first failure stops the later steps, is logged here and is returned.
base::Status PersistCommandTurn(const base::Context& ctx, session::Manager* store,
                                const std::string& root_id, const session::Session& sess,
                                const std::string& content, const types::ToolCall& final_call,
                                base::Time user_ts) {
  base::Status st;
  if (auto r = store->AddExchangeForAgentAt(
          ctx, sess.key, session::ExchangeInput{.role = "user", .content = content}, user_ts);
      !r) {
    st = base::Unexpected(r.error());
  } else if (auto a =
                 store->AddExchangeForAgent(ctx, sess.key, session::ExchangeInput{.role = "agent"});
             !a) {
    st = base::Unexpected(a.error());
  } else {
    st = store->AddExchangeAux(ctx, sess.key,
                               session::ExchangeAux{.seq = *a, .line = 0, .tool_call = final_call});
  }
  if (!st) {
    base::Logf("[command] persist.error root=%s session=%s call=%s err=%v", root_id, sess.key,
               final_call.call_id, st.error());
  }
  return st;
}

}  // namespace internal

// Runs one command and returns when its turn is stored. This thread loops over result, output,
// flush tick and cancellation; a waiter thread delivers the exit result and, on cancellation, a
// stopper thread ends the process. A failing command still gives an OK status, as its failure is
// part of the tool call. Errors are for blank input, a missing root directory, a shell that did
// not start, and a turn that could not be stored.
base::Status Service::SendCommandMessage(const base::Context& ctx, session::Manager* store,
                                         const session::Session& sess, const SendMessageInput& in) {
  using internal::kCommandFlushPeriod;
  if (base::TrimSpace(in.content).empty())
    return base::Unexpected(commandexec::kErrCommandRequired);
  // Taken before the command runs: the user exchange is stored after the command ends, and would
  // otherwise bear the time of its end.
  const base::Time user_ts = internal::SendMessageUserTimestamp(base::Time::Now(), in);
  VELNOR_ASSIGN_OR_RETURN(std::string root_dir, store->Root().RootDir());
  const internal::UpdateFunc& on_update = in.on_update;

  // The base of all events of this turn. Each event is a copy of it, so they share one call_id,
  // which is the current time in nanoseconds written in base 36.
  types::ToolCall call{
      .call_id =
          "cmd-" + base::FormatUint(static_cast<uint64_t>(base::Time::Now().UnixNanos()), 36),
      .title = in.content,
      .status = "running",
      .kind = std::string(types::kToolKindExecute),
      .raw_type = "commandExecution"};
  // Kept as a separate object because the start failure below reuses it, changing the phase and
  // adding the exit code and the error.
  boost::json::object start_meta{{"source", "userShell"},
                                 {"phase", "start"},
                                 {"command", in.content},
                                 {"cwd", "."},
                                 {"terminalCols", in.terminal_cols}};
  {
    types::ToolCall start = call;
    start.meta = base::json::Value(start_meta);
    internal::send(on_update, types::kEventToolCall, std::move(start));
  }

  auto started = commandexec::StartInSession(
      ctx, commandexec::StartRequest{.command = in.content,
                                     .cwd = root_dir,
                                     .shells = internal::ConfiguredShells(registry_),
                                     .shell = in.shell,
                                     .root_id = in.root_id,
                                     .session_key = sess.key,
                                     .terminal_cols = in.terminal_cols});
  // A command that never started still closes its tool call, signals the end of the message and is
  // stored, so the session shows what was tried. The caller gets the start error, unless storing
  // fails too; then it gets the storing error.
  if (!started) {
    base::Logf("[command] start.error root=%s session=%s command=%q err=%v", in.root_id, sess.key,
               in.content, started.error());
    boost::json::object meta = start_meta;
    meta["phase"] = "final";
    meta["exitCode"] = -1;
    meta["error"] = started.error().Message();
    types::ToolCall failed =
        internal::withText(call, "failed", std::move(meta), started.error().Message());
    internal::send(on_update, types::kEventToolUpdate, failed);
    internal::send(on_update, types::kEventMessageDone, types::MessageDone{});
    VELNOR_RETURN_IF_ERROR(
        internal::PersistCommandTurn(ctx, store, in.root_id, sess, in.content, failed, user_ts));
    return base::Unexpected(started.error());
  }
  commandexec::ProcessPtr proc = *started;

  commandexec::OutputLimiter limiter(internal::kCommandTailBytes, internal::kCommandStreamBytes);
  // Room for one result lets the waiter's TrySend succeed although the loop may be busy flushing
  // at that moment. Without the buffer the result could be dropped and the loop would not end.
  base::Chan<commandexec::Result> results(1);
  // The wait uses the background context because a cancelled turn still needs the exit result to
  // leave the loop. The thread borrows proc and results, which are declared before it and so
  // outlive its join.
  std::jthread waiter([&] { (void)results.TrySend(proc->Wait(base::Background())); });
  std::shared_ptr<commandexec::OutputChan> out = proc->Output();
  // The stop sequence needs its own context: it starts because ctx has ended, and pauses taken on
  // ctx would return at once.
  auto [stop_ctx, stop_cancel] = base::WithCancel(base::Background());
  std::jthread stopper;
  bool stopping = false;
  bool out_open = true;
  std::optional<commandexec::Result> result;
  auto next_tick = base::Clock::now() + kCommandFlushPeriod;
  // The result is the one way out of the loop. Cancellation starts the stop sequence and then
  // keeps looping, so output written while the process dies is still collected.
  while (!result) {
    std::vector<base::SelectCase> cases;
    // A channel that yields no value counts as exit code -1, which reads as a failure unless the
    // turn was cancelled.
    cases.push_back(base::RecvCase(results, [&](std::optional<commandexec::Result> r) {
      result = r ? std::move(*r) : commandexec::Result{.exit_code = -1};
    }));
    // Once the output channel has closed it is left out of the cases, and the loop waits on the
    // result and the tick alone.
    if (out_open) {
      cases.push_back(base::RecvCase(*out, [&](std::optional<std::string> chunk) {
        if (!chunk) {
          out_open = false;
        } else {
          limiter.Write(*chunk);
        }
      }));
    }
    // The turn's end is watched until the stop sequence has started.
    const base::Context watch = stopping ? base::Background() : ctx;
    auto sel = base::SelectUntil(watch, next_tick, cases);
    // An error here means the turn's context has ended. From the next round on the background
    // context is watched instead, so this branch runs once and the stopper is started once.
    if (!sel) {
      stopping = true;
      stopper =
          std::jthread([&, sctx = stop_ctx] { internal::StopCommandProcess(sctx, proc.get()); });
      continue;
    }
    if (*sel == base::kSelectTimeout) {
      internal::FlushCommandOutput(on_update, &limiter, call);
      // The tick moves on only after a flush. Chunks that arrive in between do not push it back,
      // so steady output cannot put off the updates.
      next_tick = base::Clock::now() + kCommandFlushPeriod;
    }
  }
  // The pauses of a stop sequence still running end with the result.
  stop_cancel();
  // The stopper uses proc, so it is joined before the turn goes on. It is joinable only if a
  // cancellation started it.
  if (stopper.joinable()) stopper.join();
  // The result can overtake the last chunks, since they come through different channels. The drain
  // picks those up, but for a limited time, as the channel may stay open after the command has
  // ended.
  if (out_open) internal::DrainCommandOutput(*out, &limiter, internal::kCommandDrainLimit);
  internal::FlushCommandOutput(on_update, &limiter, call);

  // ctx is asked again because it may end just as the result arrives, before the loop notices.
  // Cancellation wins over the exit code: a cancelled command that exited with 0 is still
  // "cancelled".
  const bool cancelled = stopping || ctx.Err();
  const std::string status = cancelled                ? "cancelled"
                             : result->exit_code != 0 ? "failed"
                                                      : "success";
  const std::string tail = limiter.Tail();
  const int64_t persisted = limiter.TailBytes(), total = limiter.TotalBytes();
  // The notice appears only when bytes were lost. With a tail of 65536 bytes, an output of 100000
  // gets the line and the last 65536 bytes; an output of exactly 65536 is given bare.
  std::string text =
      persisted < total ? base::Sprintf("[output truncated: showing last %d bytes of %d bytes]\n%s",
                                        persisted, total, tail)
                        : tail;
  // Remembers the shell that was really used. The session is const here, so a copy is handed to
  // the store. A failure is logged and does not fail the turn, whose command has already run.
  if (!base::TrimSpace(result->shell).empty()) {
    session::Session copy = sess;
    if (auto st = store->UpdateShell(base::Background(), &copy, result->shell); !st) {
      base::Logf("[command] shell.update.error root=%s session=%s shell=%q err=%v", in.root_id,
                 sess.key, result->shell, st.error());
    }
  }
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(result->duration).count();
  boost::json::object meta{{"source", "userShell"},       {"phase", "final"},
                           {"command", in.content},       {"cwd", "."},
                           {"shell", result->shell},      {"exitCode", result->exit_code},
                           {"durationMs", duration_ms},   {"outputBytes", total},
                           {"persistedBytes", persisted}, {"truncated", persisted < total},
                           {"truncation", "tail"},        {"terminalCols", in.terminal_cols}};
  if (cancelled) meta["cancelled"] = true;
  types::ToolCall final_call = internal::withText(call, status, std::move(meta), std::move(text));
  internal::send(on_update, types::kEventToolUpdate, final_call);
  internal::send(on_update, types::kEventMessageDone, types::MessageDone{});
  // The background context lets a cancelled turn be stored as well. The listener has been told of
  // the end by now, so a storing error reaches the caller through the status alone.
  VELNOR_RETURN_IF_ERROR(internal::PersistCommandTurn(base::Background(), store, in.root_id, sess,
                                                      in.content, final_call, user_ts));
  // A failed command is left out of the history, so it is not offered again. A history that cannot
  // be written is logged and leaves the turn a success.
  if (status == "success" || status == "cancelled") {
    if (auto st = commandexec::UpsertCommandSuggestion(store, in.content, "", result->shell,
                                                       in.root_id, result->exit_code, duration_ms,
                                                       result->finished_at);
        !st) {
      base::Logf("[command/history] upsert.error root=%s session=%s err=%v", in.root_id, sess.key,
                 st.error());
    }
  }
  return {};
}

}  // namespace velnor::usecase
