// The HTTP API's file routes over a scratch root for the load test: a root "proj" holding the
// 100 MB text file big.txt and the directory many with 10,000 files. Prints the address it
// listens on and the big file's path, then serves until SIGINT or SIGTERM.
//   http_files_server [addr]     (default 127.0.0.1:0, a free port)
#include <malloc.h>

#include <memory>
#include <string>

#include "bench/http_bench_server.h"
#include "lib/base/files.h"
#include "server/internal/api/app_context.h"

namespace velnor {
namespace {

constexpr int64_t kBigFileBytes = 100ll << 20;
constexpr int kTreeEntries = 10000;

// A text file of numbered lines, written in pieces.
bool WriteBigText(const std::string& path) {
  std::string piece;
  for (int i = 0; piece.size() < (1 << 20); ++i) {
    piece += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
  }
  piece.resize(1 << 20);
  piece.back() = '\n';
  if (!base::WriteFile(path, "")) return false;
  for (int64_t written = 0; written < kBigFileBytes;
       written += static_cast<int64_t>(piece.size())) {
    if (!base::AppendFile(path, piece)) return false;
  }
  return true;
}

int Run(const std::string& addr) {
  const sigset_t signals = bench::BlockStopSignals();

  std::string big;
  auto scratch = bench::ScratchApp::Make("velnor-http-files-", [&](const std::string& proj) {
    big = proj + "/big.txt";
    if (!base::MkdirAll(proj + "/many") || !WriteBigText(big)) return false;
    for (int i = 0; i < kTreeEntries; ++i) {
      if (!base::WriteFile(proj + "/many/file-" + std::to_string(i) + ".txt", "x")) return false;
    }
    return true;
  });
  if (!scratch) return 1;

  return bench::ServeUntilStopped("http_files_server", signals, *scratch->app, addr, {big});
}

}  // namespace
}  // namespace velnor

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 256 << 10);  // as the service's main sets it (cli/cmd/main.cc)
  return velnor::Run(argc > 1 ? argv[1] : "127.0.0.1:0");
}
