// Cost of the chunked cipher form that raw file reads and uploads take while end-to-end
// encryption is on: sealing a body chunk by chunk as a raw read sends it, and opening it as an
// upload is written, per byte of the body.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/base/ids.h"
#include "server/internal/e2ee/chunks.h"

namespace velnor::e2ee {
namespace {

const std::string kKey(32, 'k');

ChunkSource From(const std::string& text, size_t* at) {
  return [&text, at](char* buf, size_t n) -> base::Result<size_t> {
    const size_t take = std::min(n, text.size() - *at);
    std::memcpy(buf, text.data() + *at, take);
    *at += take;
    return take;
  };
}

void BM_SealStream(benchmark::State& state) {
  const std::string body = base::RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t at = 0, out = 0;
    auto st = SealStream(kKey, body.size(), From(body, &at), [&](std::string_view line) {
      out += line.size();
      return base::Status();
    });
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealStream)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_ChunkReader(benchmark::State& state) {
  const std::string body = base::RandomBytes(static_cast<size_t>(state.range(0)));
  const std::string form = *EncryptChunks(kKey, body);
  std::string buf(256 << 10, '\0');  // what an upload's writer reads at a time
  for (auto _ : state) {
    size_t at = 0, got = 0;
    ChunkReader reader(kKey, From(form, &at));
    for (;;) {
      auto n = reader.Read(buf.data(), buf.size());
      if (!n) {
        state.SkipWithError(n.error().Message().c_str());
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChunkReader)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::e2ee
