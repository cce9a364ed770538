// The exec-mode transport (one `codex exec --experimental-json` child per run, the prompt on
// its standard input, one event line per output line), the lookup of the Codex executable, and
// the temporary output-schema file of a run.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/codex/exec.h"
#include "lib/codex/internal/common.h"

namespace velnor::codex {

class CodexExec final : public Exec {
 public:
  // An empty path is replaced by the lookup; a failed lookup fails every run.
  CodexExec(std::string executable_path,
            std::optional<std::map<std::string, std::string>> env_override);
  ~CodexExec() override;
  void EnableVerbose(types::TextSink sink);

  ExecQueue Run(CodexExecArgs args) override;
  void Go(std::function<void()> fn) override { tasks_.Go(std::move(fn)); }
  base::Context Lifetime() const override { return lifetime_; }

  const std::string& executable_path() const { return executable_path_; }

 private:
  base::Status RunTurn(const ExecQueue& out, CodexExecArgs args);
  template <class... Args>
  void Logf(std::string_view format, const Args&... args) const {
    if (verbose_) WriteVerbose(base::Sprintf(format, args...));
  }
  void WriteVerbose(const std::string& line) const;

  std::string executable_path_;
  base::Error lookup_err_;
  std::optional<std::map<std::string, std::string>> env_override_;
  bool verbose_ = false;
  types::TextSink verbose_writer_;
  base::Context lifetime_;
  base::CancelFunc end_lifetime_;
  internal::TaskGroup tasks_;
};

// The exec command line after the program name (the effort already normalised).
std::vector<std::string> BuildCommandArgs(const CodexExecArgs& args);
// The child's environment.
std::vector<std::string> BuildExecEnv(const std::optional<std::map<std::string, std::string>>& env,
                                      const std::string& base_url, const std::string& api_key);
// A TOML basic string: double quotes around the text, with quote, backslash and control
// characters escaped.
std::string TomlQuote(std::string_view s);

// Where the Codex executable is: below "vendor/<triple>/codex/" next to the running executable
// or one of its four nearest ancestors, below the sibling "tarnel-kit/vendor/...", below
// ~/.morvane/vendor/..., or on $PATH. Only absolute candidates are tried.
base::Result<std::string> FindCodexPath();
// The same search with the starting points given (for tests).
struct CodexLookupRoots {
  std::string executable;  // the running executable's path; empty: skipped
  std::string home;        // empty: skipped
  std::string path_list;   // the value of PATH
};
base::Result<std::string> FindCodexPathIn(const CodexLookupRoots& roots);
// The build's target triple ("x86_64-unknown-linux-musl" ...).
std::string TargetTriple();

// The schema of a run written to a private temporary file.
struct OutputSchemaFile {
  std::string schema_path;  // empty without a schema
  std::function<base::Status()> cleanup;
};
base::Result<OutputSchemaFile> CreateOutputSchemaFile(const boost::json::value* schema);

}  // namespace velnor::codex
