// Costs of the file operations behind the browser's file tree and viewer: listing a large
// directory, paging through a large text file in 1 MiB chunks, and saving a 1 MiB file against
// its revision.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/fs/root.h"

namespace velnor::fs {
namespace {

namespace paths = base::paths;

constexpr int kEntries = 10000;
constexpr int64_t kBigFile = 100LL * 1000 * 1000;
constexpr int64_t kChunk = 1 << 20;

// One scratch root for all benchmarks, with its own home directory; removed at exit.
struct Scratch {
  Scratch() {
    dir.emplace(std::move(*base::TempDir::Create("velnor-fs-bench-")));
    std::string proj = paths::Join({dir->path(), "proj"});
    (void)base::MkdirAll(proj);
    root = NewRootInfo("proj", "proj", proj);
    root.home_dir = dir->path();
  }
  std::string At(std::string_view rel) const { return paths::Join({root.root_path, rel}); }
  std::optional<base::TempDir> dir;
  RootInfo root;
};

Scratch& S() {
  static Scratch s;
  return s;
}

// A text of about n bytes made of log-like lines; with cjk, every third line is Chinese.
std::string Text(int64_t n, bool cjk) {
  std::string out;
  out.reserve(static_cast<size_t>(n) + 256);
  for (int i = 0; static_cast<int64_t>(out.size()) < n; ++i) {
    out += "2026-12-16T14:56:00Z INFO request id=" + std::to_string(i) +
           " path=/api/roots/proj/files status=200 ";
    if (cjk && i % 3 == 0) out += "\xE6\x96\x87\xE4\xBB\xB6\xE5\xB7\xB2\xE4\xBF\x9D\xE5\xAD\x98";
    out += "\n";
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

void BM_ListDirectory10k(benchmark::State& state) {
  Scratch& s = S();
  static bool made = [&] {
    (void)base::MkdirAll(s.At("many"));
    for (int i = 0; i < kEntries; ++i) {
      std::string name = "many/" + std::string(i % 10 == 0 ? "dir" : "file") + std::to_string(i);
      if (i % 10 == 0) {
        (void)base::MkdirAll(s.At(name));
      } else {
        (void)base::WriteFile(s.At(name + ".ts"), "x");
      }
    }
    return true;
  }();
  (void)made;
  for (auto _ : state) {
    auto list = s.root.ListEntries("many");
    if (!list || list->size() != kEntries) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(list->data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ListDirectory10k)->Unit(benchmark::kMillisecond);

// Pages through a 100 MB file the way the viewer does: each chunk starts at the last one's
// next_cursor. Bytes per second is the reading rate.
void BM_ReadIncremental100MB(benchmark::State& state) {
  Scratch& s = S();
  const bool cjk = state.range(0) == 1;
  const std::string name = cjk ? "big-cjk.log" : "big.log";
  if (!*base::Exists(s.At(name))) (void)base::WriteFile(s.At(name), Text(kBigFile, cjk));
  int64_t chunks = 0;
  for (auto _ : state) {
    int64_t cursor = 0;
    for (;;) {
      auto r = s.root.ReadFile(name, kChunk, cursor, "incremental");
      if (!r || r->encoding != "utf-8") {
        state.SkipWithError("read failed");
        return;
      }
      ++chunks;
      cursor = r->next_cursor;
      if (!r->truncated) break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBigFile);
  state.counters["chunks"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReadIncremental100MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// GB18030 text goes through the converter as well.
void BM_ReadIncrementalGB18030(benchmark::State& state) {
  Scratch& s = S();
  const std::string name = "gb.txt";
  constexpr int64_t kSize = 20LL * 1000 * 1000;
  if (!*base::Exists(s.At(name))) {
    // "文件已保存" in GB18030, with a line break now and then.
    std::string unit = "\xCE\xC4\xBC\xFE\xD2\xD1\xB1\xA3\xB4\xE6";
    std::string data;
    data.reserve(kSize + 16);
    for (int i = 0; static_cast<int64_t>(data.size()) < kSize; ++i) {
      data += unit;
      if (i % 8 == 7) data += "\n";
    }
    data.resize(kSize);
    (void)base::WriteFile(s.At(name), data);
  }
  for (auto _ : state) {
    int64_t cursor = 0;
    for (;;) {
      auto r = s.root.ReadFile(name, kChunk, cursor, "incremental");
      if (!r || r->encoding != "gb18030") {
        state.SkipWithError("read failed");
        return;
      }
      cursor = r->next_cursor;
      if (!r->truncated) break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_ReadIncrementalGB18030)->Unit(benchmark::kMillisecond);

// One save of a 1 MiB file against the revision of the previous one: read with its revision,
// write a temporary file, flush it to the disk, check again, rename.
void BM_EditAgainstRevision1MiB(benchmark::State& state) {
  Scratch& s = S();
  std::string a = Text(kChunk, true), b = Text(kChunk, false);
  (void)base::WriteFile(s.At("edit.md"), a);
  auto first = s.root.ReadEditableFile("edit.md");
  if (!first) {
    state.SkipWithError("read failed");
    return;
  }
  std::string revision = first->revision;
  bool flip = false;
  for (auto _ : state) {
    auto saved = s.root.WriteEditableFile("edit.md", flip ? a : b, revision);
    if (!saved) {
      state.SkipWithError(saved.error().Message().c_str());
      return;
    }
    revision = saved->revision;
    flip = !flip;
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_EditAgainstRevision1MiB)->Unit(benchmark::kMillisecond);

// The editor's read: the whole file with its revision.
void BM_ReadEditable1MiB(benchmark::State& state) {
  Scratch& s = S();
  (void)base::WriteFile(s.At("read-edit.md"), Text(kChunk, true));
  for (auto _ : state) {
    auto r = s.root.ReadEditableFile("read-edit.md");
    if (!r) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(r->revision.data());
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_ReadEditable1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::fs
