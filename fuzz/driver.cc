// The shared fuzz driver: main() of every harness. It runs each seed of the corpus directories
// and files given, then mutated seeds for a time or a number of runs, and saves the input that
// crashed (a signal, an abort, a sanitizer report, an exception out of FuzzOne, a broken
// invariant or an input that ran too long) to "<artifacts>/<kind>-<hash>".
//
//   fuzz_<name> [--seconds=S] [--runs=N] [--seed=N] [--max-len=BYTES] [--timeout=S]
//               [--dict=FILE] [--artifacts=DIR] [--logs] CORPUS_DIR_OR_FILE...
//
// Without --seconds and --runs only the seeds run. Directories are read one level deep, so a
// corpus's pending/ directory runs only when named.
#include "fuzz/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/mutator.h"
#include "lib/base/files.h"
#include "lib/base/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace velnor::fuzz {

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 0;
  uint64_t runs = 0;
  uint64_t seed = 1;
  size_t max_len = 256 * 1024;
  double timeout = 30;
  std::string dict;
  std::string artifacts = ".";
  bool logs = false;
  std::vector<std::string> inputs;
};

// ---- the input being run, and saving it from a signal handler ----

std::atomic<const uint8_t*> g_data{nullptr};
std::atomic<size_t> g_size{0};
std::atomic<const char*> g_seed_name{nullptr};  // the seed's path while a seed runs
std::atomic<int64_t> g_started_ns{0};           // 0 while no input runs
std::atomic<bool> g_saved{false};
std::atomic<uint64_t> g_runs{0};  // inputs started, the failing one included
char g_artifacts[4096];

void WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteText(int fd, const char* s) { WriteAll(fd, s, std::strlen(s)); }

void WriteNumber(int fd, uint64_t n) {
  char digits[20];
  int len = 0;
  do {
    digits[sizeof digits - 1 - len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  WriteAll(fd, digits + sizeof digits - len, static_cast<size_t>(len));
}

// Saves the running input once; only async-signal-safe calls.
void SaveInput(const char* kind) {
  if (g_saved.exchange(true)) return;
  const uint8_t* data = g_data.load();
  if (data == nullptr) return;
  size_t size = g_size.load();
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  char path[sizeof g_artifacts + 64];
  size_t len = std::strlen(g_artifacts);
  std::memcpy(path, g_artifacts, len);
  path[len++] = '/';
  for (const char* k = kind; *k != '\0'; ++k) path[len++] = *k;
  path[len++] = '-';
  for (int shift = 60; shift >= 0; shift -= 4)
    path[len++] = "0123456789abcdef"[(hash >> shift) & 0xf];
  path[len] = '\0';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    WriteAll(fd, data, size);
    ::close(fd);
  }
  WriteText(2, "fuzz: ");
  WriteText(2, kind);
  if (const char* seed = g_seed_name.load()) {
    WriteText(2, " on seed ");
    WriteText(2, seed);
  }
  WriteText(2, " in input ");
  WriteNumber(2, g_runs.load());
  WriteText(2, fd >= 0 ? "; input saved to " : "; could not save the input to ");
  WriteText(2, path);
  WriteText(2, "\n");
}

void OnFatalSignal(int sig) {
  SaveInput("crash");
  ::raise(sig);  // SA_RESETHAND restored the default action
}

void InstallCrashHandlers() {
  // Harnesses write to sockets that the other side may close first.
  ::signal(SIGPIPE, SIG_IGN);
  static std::vector<char> alt_stack(1 << 16);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGABRT, &sa, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers report faults themselves and then call this before they end the process.
  __sanitizer_set_death_callback([] { SaveInput("crash"); });
#else
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) ::sigaction(sig, &sa, nullptr);
#endif
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Ends the process, with the input saved, when one input runs longer than the timeout.
class Watchdog {
 public:
  explicit Watchdog(double timeout_s)
      : thread_([timeout_ns = static_cast<int64_t>(timeout_s * 1e9)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            int64_t started = g_started_ns.load();
            if (started != 0 && NowNs() - started > timeout_ns) {
              SaveInput("timeout");
              std::fprintf(stderr, "fuzz: an input ran longer than the time-out\n");
              std::abort();
            }
          }
        }) {}

 private:
  std::jthread thread_;
};

void RunOne(const std::string& input, const char* seed_name) {
  static const uint8_t kEmpty = 0;
  const uint8_t* data = input.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(input.data());
  g_data.store(data);
  g_size.store(input.size());
  g_seed_name.store(seed_name);
  g_runs.fetch_add(1);
  g_started_ns.store(NowNs());
  try {
    FuzzOne(data, input.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz: exception out of the harness: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "fuzz: exception of unknown type out of the harness\n");
    std::abort();
  }
  g_started_ns.store(0);
  g_data.store(nullptr);
}

[[noreturn]] void Usage(const char* argv0, const std::string& problem) {
  std::fprintf(stderr,
               "%s: %s\nusage: %s [--seconds=S] [--runs=N] [--seed=N] [--max-len=BYTES] "
               "[--timeout=S] [--dict=FILE] [--artifacts=DIR] [--logs] CORPUS_DIR_OR_FILE...\n",
               argv0, problem.c_str(), argv0);
  std::exit(2);
}

template <class T>
bool ParseNumber(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      o.inputs.emplace_back(arg);
      continue;
    }
    size_t eq = arg.find('=');
    std::string_view name = arg.substr(2, eq == std::string_view::npos ? eq : eq - 2);
    std::string_view value = eq == std::string_view::npos ? "" : arg.substr(eq + 1);
    bool ok = true;
    if (name == "seconds") {
      ok = ParseNumber(value, &o.seconds);
    } else if (name == "runs") {
      ok = ParseNumber(value, &o.runs);
    } else if (name == "seed") {
      ok = ParseNumber(value, &o.seed);
    } else if (name == "max-len") {
      ok = ParseNumber(value, &o.max_len);
    } else if (name == "timeout") {
      ok = ParseNumber(value, &o.timeout) && o.timeout > 0;
    } else if (name == "dict") {
      o.dict = value;
    } else if (name == "artifacts") {
      o.artifacts = value;
    } else if (name == "logs") {
      o.logs = true;
    } else {
      Usage(argv[0], "unknown option " + std::string(arg));
    }
    if (!ok) Usage(argv[0], "bad value in " + std::string(arg));
  }
  if (o.artifacts.empty() || o.artifacts.size() >= sizeof g_artifacts) {
    Usage(argv[0], "bad artifacts directory");
  }
  return o;
}

struct Seed {
  std::string path;
  std::string data;
};

// The regular files of each directory (not below it), by name, and each file named.
std::vector<Seed> LoadSeeds(const char* argv0, const std::vector<std::string>& inputs) {
  std::vector<std::string> paths;
  for (const std::string& in : inputs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(in, ec)) {
      paths.push_back(in);
      continue;
    }
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(in, ec)) {
      if (e.is_regular_file(ec)) files.push_back(e.path().string());
    }
    if (ec) Usage(argv0, "cannot list " + in + ": " + ec.message());
    std::sort(files.begin(), files.end());
    paths.insert(paths.end(), files.begin(), files.end());
  }
  std::vector<Seed> seeds;
  for (std::string& p : paths) {
    base::Result<std::string> data = base::ReadFile(p);
    if (!data) Usage(argv0, data.error().Message());
    seeds.push_back({std::move(p), std::move(*data)});
  }
  return seeds;
}

int Main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  std::string program = std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> dict;
  if (!o.dict.empty()) {
    base::Result<std::string> text = base::ReadFile(o.dict);
    base::Result<std::vector<std::string>> parsed =
        text ? ParseDictionary(*text) : base::Unexpected(text.error());
    if (!parsed) Usage(argv[0], parsed.error().Message());
    dict = std::move(*parsed);
  }
  const std::vector<Seed> seeds = LoadSeeds(argv[0], o.inputs);
  if (base::Status made = base::MkdirAll(o.artifacts); !made) {
    Usage(argv[0], made.error().Message());
  }
  std::memcpy(g_artifacts, o.artifacts.c_str(), o.artifacts.size() + 1);
  // What the code under test logs about bad input would drown the report.
  if (!o.logs) base::SetLogFD(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  InstallCrashHandlers();
  Watchdog watchdog(o.timeout);

  const Clock::time_point start = Clock::now();
  for (const Seed& s : seeds) RunOne(s.data, s.path.c_str());

  uint64_t mutants = 0;
  if (o.seconds > 0 || o.runs > 0) {
    std::vector<std::string> bodies;
    for (const Seed& s : seeds) bodies.push_back(s.data);
    Mutator mutator(o.seed, &bodies, &dict, o.max_len);
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(o.seconds));
    while ((o.runs == 0 || mutants < o.runs) && (o.seconds <= 0 || Clock::now() < deadline)) {
      RunOne(mutator.Next(), nullptr);
      ++mutants;
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s: %zu seeds and %llu mutated inputs ran in %.1f s (random seed %llu); no crash\n",
              program.c_str(), seeds.size(), static_cast<unsigned long long>(mutants), elapsed,
              static_cast<unsigned long long>(o.seed));
  return 0;
}

}  // namespace

const std::string& ScratchDir() {
  // Under the artifacts directory, so that after a crash the files the input left lie beside it.
  struct Dir {
    std::string path =
        (std::filesystem::absolute(g_artifacts) / ("scratch-" + std::to_string(::getpid())))
            .string();
    Dir() {
      Require(base::RemoveAll(path).has_value() && base::MkdirAll(path).has_value(),
              "a scratch directory");
    }
    ~Dir() { (void)base::RemoveAll(path); }
  };
  static const Dir dir;
  return dir.path;
}

void Require(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: broken invariant: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace velnor::fuzz

int main(int argc, char** argv) { return velnor::fuzz::Main(argc, argv); }
