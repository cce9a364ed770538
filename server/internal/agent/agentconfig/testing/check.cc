#include "server/internal/agent/agentconfig/testing/check.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "testing/testutil/peer.h"
#include "testing/testutil/source_dir.h"

namespace velnor::agent::agentconfig::testing {
namespace {

// Runs the system's Python 3 (never one found first on PATH) on the script with the path as its
// argument; the output, and "!" in front of it when the script failed.
std::string ShellQuote(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string Run(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "!popen failed";
  std::string out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  const int rc = ::pclose(f);
  if (rc != 0) return "!" + out;
  return out;
}

std::string RunPython(const std::string& script, const std::string& path) {
  return Run("/usr/bin/python3 -c \"" + script + "\" " + ShellQuote(path) + " 2>&1");
}

// Keys that are not texts (YAML 1.1 reads "1:" and "yes:" as a number and a boolean) are named
// with their type, so that they differ from the texts and sort with them. Sets (!!set) are
// written sorted and bytes (!!binary) in hex, so that they differ from mappings and texts.
constexpr const char* kDump =
    "import json,sys\n"
    "def keys(v):\n"
    "  if isinstance(v, (set, frozenset)): return {'!set': sorted(repr(x) for x in v)}\n"
    "  if isinstance(v, bytes): return '!bytes:' + v.hex()\n"
    "  if isinstance(v, dict): return {k if isinstance(k, str) else '!%s:%s' % (type(k).__name__, "
    "k): keys(x) for k, x in v.items()}\n"
    "  if isinstance(v, list): return [keys(x) for x in v]\n"
    "  return v\n"
    "print(json.dumps(keys(v), sort_keys=True, default=str, separators=(',',':')))";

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
      std::string("import tomllib; v=tomllib.load(open(__import__('sys').argv[1],'rb'))\n") + kDump,
      path);
}

std::string YAMLAsJSON(const std::string& path) {
  return RunPython(
      std::string("import yaml; v=yaml.safe_load(open(__import__('sys').argv[1]))\n") + kDump,
      path);
}

std::string JSONAsJSON(const std::string& path) {
  return RunPython(
      std::string("import json; v=json.load(open(__import__('sys').argv[1]))\n") + kDump, path);
}

std::string ParsedAsJSON(const std::string& path) {
  if (path.ends_with(".toml")) return TomlAsJSON(path);
  if (path.ends_with(".yml") || path.ends_with(".yaml")) return YAMLAsJSON(path);
  if (path.ends_with(".json")) return JSONAsJSON(path);
  return DotenvAsJSON(path);
}

std::string MissingDotenv() {
  return testutil::MissingNodePeers("dotenv", {"node_modules/dotenv"});
}

std::string DotenvAsJSON(const std::string& path) {
  const std::string script =
      "const d = require(process.argv[1]); const fs = require('fs');"
      "const v = d.parse(fs.readFileSync(process.argv[2]));"
      "const o = {}; for (const k of Object.keys(v).sort()) o[k] = v[k];"
      "process.stdout.write(JSON.stringify(o));";
  return Run("node -e " + ShellQuote(script) + " " +
             ShellQuote(testutil::SourceDir() + "/testing/peers/dotenv/node_modules/dotenv") + " " +
             ShellQuote(path) + " 2>&1");
}

}  // namespace velnor::agent::agentconfig::testing
