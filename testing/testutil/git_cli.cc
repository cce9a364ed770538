/*
 * Runs git as a child process with settings that do not depend on the machine, collects both
 * outputs through pipes and turns a failed exit into an error that carries git's own message.
 */
#include "testing/testutil/git_cli.h"

#include <chrono>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/platform/process.h"

namespace velnor::testutil {

base::Result<std::string> Git(const std::string& dir, const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.argv = {"git",
            "-C",
            dir,
            "-c",
            "user.name=t",
            "-c",
            "user.email=t@example.com",
            "-c",
            "init.defaultBranch=main"};
  // The caller's arguments come last, because -C and -c are options of git itself and must stand
  // before the subcommand.
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_overrides = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "LC_ALL=C"};
  o.stdout_io = platform::Stdio::Pipe();
  o.stderr_io = platform::Stdio::Pipe();
  VELNOR_ASSIGN_OR_RETURN(auto p, platform::Process::Start(std::move(o)));
  // One deadline covers both reads and the wait, so the whole run gets 60 seconds, not each step.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  // The error output is small; the standard output is read to its end first.
  auto out = p->Stdout().ReadAll(ctx);
  auto err = p->Stderr().ReadAll(ctx);
  VELNOR_ASSIGN_OR_RETURN(platform::ExitStatus st, p->Wait(ctx));
  // A failed read is reported only after Wait, so that the child has been waited for first.
  if (!out) return base::Unexpected(out.error());
  if (!st.Success()) {
    return base::Unexpected(base::Errorf("git %s: %s: %s", base::JoinStrings(args, " "),
                                         st.String(), err.value_or("")));
  }
  return std::move(*out);
}

}  // namespace velnor::testutil
