/*
 * Starts one git process per call and turns its outcome into a result or an error that carries
 * git's own words. RunGitDirect starts the process that NewGitCommand describes, reads its output
 * to the end and collects it. RunGitIn wraps that with the directory, a time limit, logging and
 * the error text. The tests for a missing repository search that error text, so they rely on git's
 * output having been added to it.
 */
#include "server/internal/gitview/git.h"

#include <thread>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/gitview/internal.h"

namespace velnor::gitview {

platform::ProcessOptions NewGitCommand(std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back("git");
  for (auto& a : args) o.argv.push_back(std::move(a));
  // A child that reads standard input gets end of file at once and cannot wait for an answer.
  o.stdin_io = platform::Stdio::Null();
  // Paths after "--" name files, never patterns: a file called "*" stages only itself.
  o.env_overrides.push_back("GIT_LITERAL_PATHSPECS=1");
  o.new_process_group = true;
  return o;
}

base::Error FormatGitError(const base::Error& err, std::string_view output) {
  std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.empty()) return err;
  return base::Errorf("%w: %s", err, trimmed);
}

// Searches in lower case, so capitals in git's wording do not matter. An empty error is no match.
bool IsNotRepoError(const base::Error& err) {
  return err && base::ToLower(err.Message()).find("not a git repository") != std::string::npos;
}

bool IsNoWorkTreeError(const base::Error& err) {
  return IsNotRepoError(err) ||
         (err &&
          base::ToLower(err.Message()).find("must be run in a work tree") != std::string::npos);
}

base::Result<bool> HasRepo(const base::Context& ctx, std::string_view dir) {
  // git answers "false" for a bare repository and inside ".git", where the status cannot run.
  auto out = RunGit(ctx, dir, {"rev-parse", "--is-inside-work-tree"});
  if (out) return base::TrimSpace(*out) == "true";
  if (IsNoWorkTreeError(out.error())) return false;
  return base::Unexpected(out.error());
}

// Output is filled even when git exits with a failure, and DiffAgainstEmptyFile depends on that
// for exit code 1. With errors null, standard error is merged into output. The arguments go to git
// unchanged and no time limit is added.
base::Status RunGitDirect(const base::Context& ctx, const std::vector<std::string>& full_args,
                          std::string* output, std::string* errors) {
  platform::ProcessOptions o = NewGitCommand(full_args);
  o.stdout_io = platform::Stdio::Pipe();
  o.stderr_io = errors != nullptr ? platform::Stdio::Pipe() : platform::Stdio::SameAsStdout();
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<platform::Process> p,
                          platform::Process::Start(std::move(o)));
  // The child and whatever it started end with the context.
  p->KillTreeWhenDone(ctx);
  std::jthread drain_errors;
  if (errors != nullptr) {
    // Drained beside the output, so that neither pipe fills while the other is read.
    drain_errors = std::jthread([&ctx, &p, errors] {
      if (auto e = p->Stderr().ReadAll(ctx)) *errors = std::move(*e);
    });
  }
  auto out = p->Stdout().ReadAll(ctx);
  // The thread uses p and errors by reference, so it has to finish before the process is waited
  // for and the caller reads errors.
  if (drain_errors.joinable()) drain_errors.join();
  if (out) *output = std::move(*out);
  auto st = p->Wait(ctx);
  // Checked before the other results, so that a child killed at the deadline is reported as the
  // context's error and not as a failed read or exit. Collecting it needs a fresh context, because
  // this one has already ended.
  if (ctx.Err()) {
    // The binding has killed the child; collect it so that no zombie stays behind.
    auto [reap_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    (void)p->Wait(reap_ctx);
    return base::Unexpected(ctx.Err());
  }
  if (!out) return base::Unexpected(out.error());
  if (!st) return base::Unexpected(st.error());
  if (base::Error err = platform::ExitErr(*st)) return base::Unexpected(err);
  return {};
}

namespace {

base::Result<std::string> RunGitIn(const base::Context& ctx, std::string_view dir,
                                   const std::vector<std::string>& args, bool combined) {
  base::Context run_ctx = ctx;
  base::CancelFunc cancel;
  // A deadline set by the caller is kept, even one longer than the default.
  if (!ctx.Deadline()) std::tie(run_ctx, cancel) = base::WithTimeout(ctx, kDefaultGitTimeout);
  std::vector<std::string> full_args = {"-C", std::string(dir)};
  full_args.insert(full_args.end(), args.begin(), args.end());

  std::string output, errors;
  base::Status st = RunGitDirect(run_ctx, full_args, &output, combined ? nullptr : &errors);
  cancel();
  // With "a" on standard output and "b" on standard error, the message ends in "a\nb"; if standard
  // output is blank, in "b" alone.
  if (!st) {
    // What git said on either stream explains the failure.
    if (!errors.empty()) output = base::TrimSpace(output).empty() ? errors : output + "\n" + errors;
    std::string trimmed(base::TrimSpace(output));
    base::Logf("[git] command.error dir=%q args=%q err=%v output=%q", dir, full_args, st.error(),
               trimmed);
    return base::Unexpected(FormatGitError(st.error(), output));
  }
  // After a success, text read from a separate standard error is dropped.
  return output;
}

}  // namespace

base::Result<std::string> RunGitBytes(const base::Context& ctx, std::string_view dir,
                                      const std::vector<std::string>& args) {
  return RunGitIn(ctx, dir, args, /*combined=*/false);
}

base::Result<std::string> RunGitCombined(const base::Context& ctx, std::string_view dir,
                                         const std::vector<std::string>& args) {
  return RunGitIn(ctx, dir, args, /*combined=*/true);
}

}  // namespace velnor::gitview
