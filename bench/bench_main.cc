// The main of the Google Benchmark programs. The library's own reports a benchmark that failed
// (SkipWithError) and still exits 0, so that a script or a reader taking the figures that did
// come out could miss it: this one exits 1 then, naming the failed benchmarks.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// A reporter of the library's that also keeps the names of the runs that failed.
template <class Base>
class NotingFailures : public Base {
 public:
  using Base::Base;
  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) failed.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    Base::ReportRuns(runs);
  }
  std::vector<std::string> failed;
};

template <class Reporter>
int Run(Reporter reporter) {
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.failed.empty()) return 0;
  std::fprintf(stderr, "%zu benchmark(s) failed:\n", reporter.failed.size());
  for (const std::string& f : reporter.failed) std::fprintf(stderr, "  %s\n", f.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The display's format and columns, which a reporter given to the library replaces: read here.
  std::string_view format = "console";
  int options = isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                      : benchmark::ConsoleReporter::OO_None;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_format=")) format = arg.substr(arg.find('=') + 1);
    if (arg == "--benchmark_counters_tabular" || arg == "--benchmark_counters_tabular=true") {
      options |= benchmark::ConsoleReporter::OO_Tabular;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (format == "json") return Run(NotingFailures<benchmark::JSONReporter>());
  if (format != "console") {
    std::fprintf(stderr, "--benchmark_format: console or json, not %.*s\n",
                 static_cast<int>(format.size()), format.data());
    return 2;
  }
  return Run(NotingFailures<benchmark::ConsoleReporter>(
      static_cast<benchmark::ConsoleReporter::OutputOptions>(options)));
}
