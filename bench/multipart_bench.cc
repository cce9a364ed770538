// Cost of a multipart form's header block that arrives a few bytes at a time, as from a slow
// client: the block's end is searched for in what is new, not in the whole block again, so the
// cost grows with the block's size and not with its square. The block is as long as a header
// may be and is made of carriage returns, each a near match of its end.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/net/multipart.h"

namespace velnor::net {
namespace {

void BM_HeaderBlockInSmallPieces(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  const std::string body =
      "--B\r\nX-Pad: " + std::string(MultipartParser::kMaxHeaderBytes - 64, '\r') +
      "\r\n\r\ncontent\r\n--B--\r\n";
  for (auto _ : state) {
    MultipartParser parser("B", {});
    for (size_t at = 0; at < body.size(); at += piece) {
      if (auto st = parser.Write(std::string_view(body).substr(at, piece)); !st) {
        return state.SkipWithError(st.error().Message().c_str());
      }
    }
    if (!parser.done()) return state.SkipWithError("the form did not end");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_HeaderBlockInSmallPieces)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velnor::net
