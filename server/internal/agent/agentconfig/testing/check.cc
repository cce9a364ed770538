#include "server/internal/agent/agentconfig/testing/check.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace velnor::agent::agentconfig::testing {
namespace {

// Runs the system's Python 3 (never one found first on PATH) on the script with the path as its
// argument; the output, and "!" in front of it when the script failed.
std::string RunPython(const std::string& script, const std::string& path) {
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  const std::string cmd = "/usr/bin/python3 -c \"" + script + "\" " + quoted + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "!popen failed";
  std::string out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  const int rc = ::pclose(f);
  if (rc != 0) return "!" + out;
  return out;
}

constexpr const char* kDump =
    "import json,sys; print(json.dumps(v, sort_keys=True, default=str, separators=(',',':')))";

}  // namespace

std::string TomlProblem(const std::string& path) {
  std::string r = RunPython("import tomllib,sys; tomllib.load(open(sys.argv[1],'rb'))", path);
  return r.empty() ? r : "toml: " + r;
}

std::string YAMLProblem(const std::string& path) {
  std::string r = RunPython(
      "import yaml,sys; v=yaml.safe_load(open(sys.argv[1])); assert isinstance(v, dict), type(v)",
      path);
  return r.empty() ? r : "yaml: " + r;
}

std::string JSONProblem(const std::string& path) {
  std::string r = RunPython("import json,sys; json.load(open(sys.argv[1]))", path);
  return r.empty() ? r : "json: " + r;
}

std::string TomlAsJSON(const std::string& path) {
  return RunPython(
      std::string("import tomllib; v=tomllib.load(open(__import__('sys').argv[1],'rb')); ") + kDump,
      path);
}

std::string YAMLAsJSON(const std::string& path) {
  return RunPython(
      std::string("import yaml; v=yaml.safe_load(open(__import__('sys').argv[1])); ") + kDump,
      path);
}

}  // namespace velnor::agent::agentconfig::testing
