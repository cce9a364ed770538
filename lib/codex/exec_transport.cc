/*
 * Runs each turn as a separate `codex exec` child: the prompt goes to its standard input, each
 * line of its standard output becomes one queue element, and the end of its standard error
 * explains a failed exit. Run returns the queue at once and leaves the work to RunTurn on an owned
 * task, which builds the arguments and environment, starts the child and pumps its three pipes.
 * Run then sends the final error, if there is one, and closes the queue. Two contexts can stop a
 * turn: the caller's, and lifetime_, which the destructor ends before it joins the tasks. The
 * remaining functions find the executable and write the schema file that a run can name.
 */
#include "lib/codex/internal/exec_transport.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <boost/json/value.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/base/toml.h"
#include "lib/codex/internal/common.h"
#include "lib/platform/dirs.h"
#include "lib/platform/lines.h"
#include "lib/platform/lookpath.h"
#include "lib/platform/process.h"

namespace velnor::codex {
namespace {

namespace bj = boost::json;

// How much of a turn's standard error its error quotes: the end, where the cause is.
constexpr size_t kStderrTail = 64 * 1024;
// Raw output lines logged in a burst before the verbose log holds them back.
constexpr int kStdoutLogBurst = 100;

// The last bytes of a stream for an error that quotes them, held in at most twice the limit.
class TailText {
 public:
  explicit TailText(size_t limit) : limit_(limit) {}
  void Append(std::string_view s) {
    buf_ += s;
    // Trimming only past twice the limit keeps appends cheap: with 64 KiB the buffer grows to 128
    // KiB before it is cut back to 64, rather than being shifted on every line.
    if (buf_.size() > 2 * limit_) {
      cut_ = true;
      buf_.erase(0, buf_.size() - limit_);
    }
  }
  // The tail, starting at a whole character; "…" marks that something went before it.
  std::string Text() const {
    std::string_view v = buf_;
    bool cut = cut_;
    // The buffer may hold up to twice the limit without ever having been trimmed. At 100 KiB, cut_
    // is still false, yet 36 KiB are dropped here, so the mark has to be set here too.
    if (v.size() > limit_) {
      v.remove_prefix(v.size() - limit_);
      cut = true;
    }
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the cut falls inside a two-byte
    // "é", its second byte is skipped and the text starts at the next character.
    if (!cut) return buf_;
    while (!v.empty() && (static_cast<unsigned char>(v.front()) & 0xC0) == 0x80) v.remove_prefix(1);
    return "\u2026" + std::string(v);
  }

 private:
  const size_t limit_;
  std::string buf_;
  bool cut_ = false;
};

// Reads pieces ending at a line feed (the last piece may lack one) until the end or an error.
template <class OnLine>
base::Status ForEachLine(platform::FileDesc& fd, const base::Context& ctx, OnLine on_line) {
  // Line ends are kept so that captured standard error is quoted exactly as written; callers that
  // want a bare line trim it themselves. An error from on_line stops the loop and becomes the
  // result, while the end of the stream is a success.
  platform::LineReader lines({.initial_buffer = internal::kReadBuffer, .keep_line_end = true});
  while (true) {
    VELNOR_ASSIGN_OR_RETURN(std::optional<std::string_view> line, lines.Next(ctx, fd));
    if (!line) return {};
    VELNOR_RETURN_IF_ERROR(on_line(*line));
  }
}

// A stat that fails for whatever reason counts as absent, so the lookup moves on to its next
// candidate.
bool Exists(const std::string& p) { return static_cast<bool>(base::Stat(p)); }

}  // namespace

// The triple is fixed when this is compiled, not read from the running machine. It serves as a
// directory name below "vendor", so it has to match the layout that FindCodexPathIn searches.
std::string TargetTriple() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "aarch64-apple-darwin";
#elif defined(__APPLE__)
  return "x86_64-apple-darwin";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-musl";
#else
  return "x86_64-unknown-linux-musl";
#endif
}

std::string TomlQuote(std::string_view s) { return base::TomlQuote(s); }

// An empty field adds no option, which leaves that choice to the program. Each option and its
// value are separate elements, so spaces in a path need no quoting.
std::vector<std::string> BuildCommandArgs(const CodexExecArgs& a) {
  std::vector<std::string> v = {"exec", "--experimental-json"};
  auto config = [&](std::string setting) {
    v.push_back("--config");
    v.push_back(std::move(setting));
  };
  if (!a.model.empty()) v.insert(v.end(), {"--model", a.model});
  if (!a.sandbox_mode.empty()) v.insert(v.end(), {"--sandbox", a.sandbox_mode});
  if (!a.working_directory.empty()) v.insert(v.end(), {"--cd", a.working_directory});
  for (const std::string& d : a.additional_directories) v.insert(v.end(), {"--add-dir", d});
  if (a.skip_git_repo_check) v.push_back("--skip-git-repo-check");
  if (a.disable_skills) config("features.skills=false");
  if (!a.output_schema_file.empty()) v.insert(v.end(), {"--output-schema", a.output_schema_file});
  // Values inside --config are TOML: quoted so that a quote or backslash in them cannot end
  // the string early or inject another setting.
  if (!a.model_provider.empty()) config("model_provider=" + TomlQuote(a.model_provider));
  if (!a.model_reasoning_effort.empty()) {
    config("model_reasoning_effort=" + TomlQuote(a.model_reasoning_effort));
  }
  // The value is trimmed but compared with case: " on " selects the fast tier, while "On" or an
  // empty string adds no setting.
  const std::string fs(base::TrimSpace(a.fast_service));
  if (fs == "on") config("service_tier=\"fast\"");
  if (fs == "off") config("service_tier=null");
  if (a.network_access_enabled) config("sandbox_workspace_write.network_access=true");
  // The mode wins over the older-style boolean: with a mode set, web_search_enabled is not looked
  // at. With neither given, no web_search setting is passed.
  if (!a.web_search_mode.empty()) {
    config("web_search=" + TomlQuote(a.web_search_mode));
  } else if (a.web_search_enabled) {
    config(*a.web_search_enabled ? "web_search=\"live\"" : "web_search=\"disabled\"");
  }
  if (!a.approval_policy.empty()) config("approval_policy=" + TomlQuote(a.approval_policy));
  for (const std::string& img : a.images) v.insert(v.end(), {"--image", img});
  if (a.thread_id) v.insert(v.end(), {"resume", *a.thread_id});
  return v;
}

// A given map replaces the inherited environment altogether, even when it is empty; it is not
// merged with it. A caller that passes one must therefore include what the child needs, such as
// PATH.
std::vector<std::string> BuildExecEnv(const std::optional<std::map<std::string, std::string>>& env,
                                      const std::string& base_url, const std::string& api_key) {
  std::vector<std::string> out;
  if (env) {
    for (const auto& [k, v] : *env) out.push_back(k + "=" + v);
  } else {
    out = platform::Environ();
  }
  // An originator that the environment already carries is kept; the default is added only when
  // none is there.
  bool has = false;
  for (const std::string& e : out) {
    if (e.starts_with(internal::kOriginatorVar)) has = true;
  }
  if (!has) out.push_back(std::string(internal::kOriginatorVar) + "codex_cli_rs");
  if (!base_url.empty()) out.push_back("OPENAI_BASE_URL=" + base_url);
  if (!api_key.empty()) out.push_back("CODEX_API_KEY=" + api_key);
  return out;
}

base::Result<std::string> FindCodexPathIn(const CodexLookupRoots& roots) {
  const std::string triple = TargetTriple();
  const std::string name = "codex";
  if (base::paths::IsAbs(roots.executable)) {
    const std::string dir = base::paths::Dir(roots.executable);
    std::string d = dir;
    // Looks in the executable's own directory and up to four parents. For /a/b/c/d/e/f/app that is
    // /a/b/c/d/e/f up to /a/b. The root is tried before the loop stops there, since its parent is
    // itself.
    for (int i = 0; i < 5; ++i) {
      std::string cand = base::paths::Join({d, "vendor", triple, "codex", name});
      if (Exists(cand)) return cand;
      if (d == "/") break;
      d = base::paths::Dir(d);
    }
    std::string sibling =
        base::paths::Join({dir, "..", "tarnel-kit", "vendor", triple, "codex", name});
    if (Exists(sibling)) return sibling;
  }
  if (base::paths::IsAbs(roots.home)) {
    std::string cand = base::paths::Join({roots.home, ".morvane", "vendor", triple, "codex", name});
    if (Exists(cand)) return cand;
  }
  // The search path comes last, so a copy in one of the vendor directories wins over one installed
  // on the system.
  if (base::Result<std::string> found = platform::LookPathIn(name, roots.path_list); found) {
    return *found;
  }
  return base::Unexpected(base::NewError("codex executable not found"));
}

base::Result<std::string> FindCodexPath() {
  CodexLookupRoots roots;
  // A value that can't be determined stays empty, and FindCodexPathIn skips a root that is not
  // absolute. The null test on PATH matters, because a std::string must not be assigned a null
  // pointer.
  if (auto exe = platform::ExecutablePath()) roots.executable = *exe;
  if (auto home = platform::HomeDir()) roots.home = *home;
  if (const char* p = std::getenv("PATH")) roots.path_list = p;
  return FindCodexPathIn(roots);
}

base::Result<OutputSchemaFile> CreateOutputSchemaFile(const bj::value* schema) {
  if (schema == nullptr || schema->is_null()) {
    // The empty path keeps "--output-schema" out of the arguments, and the cleanup that does
    // nothing lets callers run it without a test.
    return OutputSchemaFile{"", [] { return base::Status(); }};
  }
  VELNOR_RETURN_IF_ERROR(base::json::AsObject(*schema, "object"));
  const std::string data = base::json::Write(*schema);
  std::string tmpl = base::paths::Join({platform::TempDir(), "codex-output-schema-XXXXXX"});
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name only after
  // this call.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Unexpected(base::PathErr("mkdirtemp", tmpl, errno));
  }
  const std::string dir = tmpl;
  const std::string path = base::paths::Join({dir, "schema.json"});
  // On failure the caller receives no cleanup function, so the directory has to be removed here.
  if (base::Status st = base::WriteFile(path, data, 0600); !st) {
    (void)base::RemoveAll(dir);
    return base::Unexpected(st.error());
  }
  // The cleanup holds its own copy of dir because it runs after this function has returned. It
  // removes the directory together with the file.
  return OutputSchemaFile{path, [dir] { return base::RemoveAll(dir); }};
}

// ---- the exec transport ----

CodexExec::CodexExec(std::string executable_path,
                     std::optional<std::map<std::string, std::string>> env_override)
    : executable_path_(std::move(executable_path)), env_override_(std::move(env_override)) {
  if (executable_path_.empty()) {
    if (auto found = FindCodexPath()) {
      executable_path_ = *found;
    } else {
      // A constructor has no result to fail with, so the lookup error is stored and every run
      // reports it through its queue.
      lookup_err_ = found.error();
    }
  }
  std::tie(lifetime_, end_lifetime_) = base::WithCancel(base::Background());
}

CodexExec::~CodexExec() {
  // Ending the lifetime first wakes tasks that wait on a reader or on the child. Joining first
  // could wait for ever on a queue that nobody reads.
  end_lifetime_();
  tasks_.JoinAll();
}

// Neither member is locked, and running turns read both, so this must be called before the first
// Run.
void CodexExec::EnableVerbose(types::TextSink sink) {
  verbose_ = true;
  verbose_writer_ = std::move(sink);
}

// Called from a turn's task and from its two helper threads, so the sink must accept concurrent
// calls.
void CodexExec::WriteVerbose(const std::string& line) const {
  if (verbose_writer_) {
    verbose_writer_(line);
    return;
  }
  std::string l = line + "\n";
  (void)!::write(2, l.data(), l.size());
}

// The task shares ownership of the queue, so it stays valid if the caller drops its copy. The
// error has to be sent before Close, as the reader takes the closing as the end of the run.
ExecQueue CodexExec::Run(CodexExecArgs args) {
  auto out = std::make_shared<base::Chan<ExecResult>>(0);
  tasks_.Go([this, out, args = std::move(args)]() mutable {
    base::Status st = RunTurn(out, std::move(args));
    if (!st) (void)out->Send(lifetime_, ExecResult{"", st.error()});
    out->Close();
  });
  return out;
}

base::Status CodexExec::RunTurn(const ExecQueue& out, CodexExecArgs args) {
  if (lookup_err_) return base::Unexpected(lookup_err_);
  const base::Context ctx = args.context.value_or(base::Background());
  // Must happen before the arguments are built: with gpt-5.5, "max" becomes "xhigh" on the command
  // line.
  args.model_reasoning_effort =
      NormalizeReasoningEffortValueForModel(args.model, args.model_reasoning_effort);
  const std::vector<std::string> argv = BuildCommandArgs(args);
  // The API key travels in the environment and not in argv, so this line does not print it. Of the
  // input, only the size is logged.
  Logf("codex exec: %s %s", executable_path_, base::JoinStrings(argv, " "));
  if (args.thread_id) Logf("codex exec thread id: %s", *args.thread_id);
  Logf("codex exec input bytes: %d", args.input.size());

  platform::ProcessOptions opts;
  opts.argv.push_back(executable_path_);
  opts.argv.insert(opts.argv.end(), argv.begin(), argv.end());
  opts.path = executable_path_;
  opts.env = BuildExecEnv(env_override_, args.base_url, args.api_key);
  opts.stdin_io = platform::Stdio::Pipe();
  opts.stdout_io = platform::Stdio::Pipe();
  opts.stderr_io = platform::Stdio::Pipe();
  base::Result<std::unique_ptr<platform::Process>> started =
      platform::Process::Start(std::move(opts));
  if (!started) return base::Unexpected(base::Errorf("failed to start codex: %w", started.error()));
  std::unique_ptr<platform::Process> proc = std::move(*started);
  proc->KillTreeWhenDone(ctx);
  Logf("codex exec started (pid %d)", proc->Pid());

  // Pipe reads, writes and queue sends stop when either the caller or the transport ends.
  auto linked = internal::Link(ctx, lifetime_);
  const base::Context io_ctx = linked->ctx;
  platform::FileDesc in = std::move(proc->Stdin());
  platform::FileDesc stdout_fd = std::move(proc->Stdout());
  platform::FileDesc stderr_fd = std::move(proc->Stderr());
  // Writing needs its own thread: a child that fills its output pipe before it has read all input
  // would otherwise block against us. Closing the pipe marks the end of the prompt. A failed write
  // is not reported here.
  std::jthread writer([&, input = args.input] {
    base::Status st = in.WriteAll(io_ctx, input);
    if (st) Logf("codex exec stdin wrote %d bytes", input.size());
    (void)in.Close();
  });
  // A program that writes to its error output for ever must neither fill the memory nor the log.
  TailText stderr_text(kStderrTail);
  base::LogLimiter stderr_log("codex exec stderr",
                              {.sink = [this](std::string_view l) { Logf("%s", l); }});
  base::LogLimiter stdout_log(
      "codex exec stdout",
      {.burst = kStdoutLogBurst, .sink = [this](std::string_view l) { Logf("%s", l); }});
  // Declared after the text and the limiter it uses, so on an early return its destructor joins
  // the thread before those are destroyed.
  std::jthread capture([&] {
    base::Status st = ForEachLine(stderr_fd, io_ctx, [&](std::string_view piece) {
      stderr_text.Append(piece);
      stderr_log.Logf("codex exec stderr: %s", internal::TrimLineEnd(piece));
      return base::Status();
    });
    if (!st && !base::Is(st.error(), base::kCanceled)) {
      Logf("codex exec stderr read error: %v", st.error());
    }
  });

  // The queue is unbuffered, so each send waits for the reader, and a slow reader slows the child
  // down through the full pipe.
  base::Status read = ForEachLine(stdout_fd, io_ctx, [&](std::string_view piece) {
    std::string line(internal::TrimLineEnd(piece));
    if (verbose_ && !line.empty()) stdout_log.Logf("codex exec stdout raw: %s", line);
    return out->Send(io_ctx, ExecResult{std::move(line), base::Error()});
  });
  // Checked before the read error, because a cancellation also makes the read or send fail, and
  // the caller should see the cancellation itself.
  if (ctx.Done() || lifetime_.Done()) {
    (void)proc->KillTree();
    // Collected before it goes, or it stays behind as a zombie; the helpers end once the
    // child's pipes close.
    auto [wait_ctx, cancel_wait] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    (void)proc->Wait(wait_ctx);
    return base::Unexpected(ctx.Done() ? ctx.Err() : lifetime_.Err());
  }
  if (!read) {
    VELNOR_RETURN_IF_ERROR(out->Send(
        lifetime_, ExecResult{"", base::Errorf("failed to read codex stdout: %w", read.error())}));
  }
  // stderr_text has no lock, so its thread must have finished before Text() is called below.
  capture.join();
  writer.join();
  base::Result<platform::ExitStatus> status = proc->Wait(lifetime_);
  if (!status) {
    Logf("codex exec exited with error: %v", status.error());
    return base::Unexpected(base::Errorf("codex execution failed: %w", status.error()));
  }
  if (status->Success()) {
    Logf("codex exec completed");
    return {};
  }
  Logf("codex exec exited with error: %v", status->String());
  return base::Unexpected(
      base::Errorf("codex exited with code %d: %s", status->code, stderr_text.Text()));
}

}  // namespace velnor::codex
