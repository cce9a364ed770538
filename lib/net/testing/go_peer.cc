/*
 * Builds Go programs with the local toolchain and runs them as child processes that tests talk to.
 * BuildGoPeer has each name built at most once per process and keeps the result, and GoPeer::Start
 * launches the binary with its output on a pipe and waits there for the address line. Later calls
 * of Result and NextLine read on from the same pipe, so a line that one call skipped is gone for
 * the next. Destroying the GoPeer kills the child and waits for it.
 */
#include "lib/net/testing/go_peer.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>

#include "lib/base/context.h"
#include "lib/platform/lookpath.h"

namespace velnor::net::testing {
namespace {

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Each failure returns with path empty and missing filled in; Start takes the empty path as the
// sign of failure.
GoPeerProgram Build(const std::string& name) {
  GoPeerProgram out;
  auto go = platform::LookPath("go");
  if (!go) {
    out.missing = "go not found on PATH (scripts/bootstrap --tests installs golang-go)";
    return out;
  }
  const std::string gopath = "/usr/share/gocode";
  // Checked before go runs, because the build below has the module proxy off and fetches nothing,
  // and the message can then name the absent package.
  for (const char* pkg : {"github.com/hashicorp/yamux", "github.com/gorilla/websocket"}) {
    if (!std::filesystem::exists(gopath + "/src/" + pkg)) {
      out.missing = std::string("Go sources of ") + pkg +
                    " missing (scripts/bootstrap --tests installs them)";
      return out;
    }
  }
  namespace fs = std::filesystem;
  std::string src = EnvOr("VELNOR_SOURCE_DIR", "");
  src = src.empty() ? (fs::current_path() / "../../testing/peers" / name).string()
                    : src + "/testing/peers/" + name;
  // The user id in the fallback name keeps users of one machine out of each other's directories.
  std::string bin = EnvOr("VELNOR_BINARY_DIR", "/tmp/velnor-go-peer-" + std::to_string(getuid()));
  std::string dir = bin + "/testing/peers";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string target = dir + "/" + name + "-peer";
  // Built to a name of this process and renamed into place, so that test programs running side
  // by side never start a half-written binary.
  std::string tmp = target + ".tmp-" + std::to_string(getpid());
  platform::ProcessOptions opts;
  opts.argv = {"go", "build", "-o", tmp, "."};
  opts.path = *go;
  opts.dir = src;
  // With modules off, go finds imports under GOPATH. The empty GOFLAGS drops flags set in the
  // caller's environment, and CGO_ENABLED=0 makes the build do without a C compiler.
  opts.env_overrides = {"GO111MODULE=off",
                        "GOPATH=" + gopath,
                        "GOPROXY=off",
                        "GOFLAGS=",
                        "GOCACHE=" + bin + "/go-cache",
                        "CGO_ENABLED=0"};
  opts.stderr_io = platform::Stdio::Inherit();
  auto proc = platform::Process::Start(opts);
  if (!proc) {
    out.missing = "go build: " + proc.error().Message();
    return out;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(5));
  auto st = (*proc)->Wait(ctx);
  // A build that takes over five minutes and one that exits with an error end alike here; go's own
  // messages have gone to the inherited stderr.
  if (!st || !st->Success()) {
    out.missing = "go build of testing/peers/" + name + " failed";
    return out;
  }
  // Both names are in one directory and so on one file system, where the rename replaces an older
  // target in a single step.
  fs::rename(tmp, target, ec);
  if (ec) {
    out.missing = "rename " + tmp + ": " + ec.message();
    return out;
  }
  out.path = target;
  return out;
}

}  // namespace

const GoPeerProgram& BuildGoPeer(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, GoPeerProgram> built;
  // Held during the build too, so a second caller waits for the result instead of building the
  // same peer again.
  std::lock_guard lock(mu);
  auto it = built.find(name);
  // A failed build is kept as well and is not tried again in this process. The returned reference
  // stays good, since a std::map does not move its elements when others are added.
  if (it == built.end()) it = built.emplace(name, Build(name)).first;
  return it->second;
}

base::Result<std::unique_ptr<GoPeer>> GoPeer::Start(const std::vector<std::string>& args,
                                                    const std::string& name) {
  const GoPeerProgram& prog = BuildGoPeer(name);
  if (prog.path.empty()) return base::Unexpected(base::NewError(prog.missing));
  platform::ProcessOptions opts;
  opts.argv = {name + "-peer"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.path = prog.path;
  opts.stdout_io = platform::Stdio::Pipe();
  opts.stderr_io = platform::Stdio::Inherit();
  auto proc = platform::Process::Start(opts);
  if (!proc) return base::Unexpected(proc.error());
  auto peer = std::unique_ptr<GoPeer>(new GoPeer());
  // The peer owns the process from here, so when no address comes, returning the error destroys
  // the peer and ends the child.
  peer->proc_ = std::move(*proc);
  peer->addr_ = peer->NextLine("LISTEN ", std::chrono::seconds(60));
  if (peer->addr_.empty())
    return base::Unexpected(base::NewError(name + " peer printed no address"));
  return peer;
}

GoPeer::~GoPeer() {
  if (!proc_) return;
  (void)proc_->KillTree();
  // Waits for the killed child, but for 30 s at most, so that a stuck process cannot hang the test
  // program.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  (void)proc_->Wait(ctx);
}

std::string GoPeer::Result(std::chrono::seconds wait) { return NextLine("RESULT ", wait); }

std::string GoPeer::NextLine(const std::string& prefix, std::chrono::seconds wait) {
  // One time limit covers the whole search, however many other lines come first.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), wait);
  for (;;) {
    std::string line;
    char c;
    for (;;) {
      // One byte at a time, so that nothing after the newline is taken from the pipe and lost to
      // the next call.
      auto n = proc_->Stdout().Read(ctx, std::span<char>(&c, 1));
      // A last line without its newline is dropped here, even if it begins with the prefix.
      if (!n || *n == 0) return {};
      if (c == '\n') break;
      line += c;
    }
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
}

}  // namespace velnor::net::testing
