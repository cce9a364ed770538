// The import loops shared by the history importers' benchmarks: a full import of one session,
// and a re-import from its cursor that must find nothing new.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "lib/base/context.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/importer.h"

namespace velnor::bench {

// Both loops time ImportExternalSession calls on an importer the caller owns, and a failed import
// ends the run through SkipWithError and an early return. The full import passes no cursor, so
// each iteration asks for the session afresh. The re-import takes its cursor from one import made
// before the loop, so the session must stay unchanged while it runs.
inline void FullImport(benchmark::State& state, agent::types::ExternalSessionImporter& importer,
                       const std::string& root, const std::string& id) {
  size_t exchanges = 0;
  for (auto _ : state) {
    auto got = importer.ImportExternalSession(base::Background(),
                                              {.root_path = root, .agent_session_id = id});
    if (!got) {
      state.SkipWithError("import failed");
      return;
    }
    // Overwritten, not summed: three iterations of 1,000 exchanges report 1,000.
    exchanges = got->exchanges.size();
  }
  state.counters["exchanges"] = static_cast<double>(exchanges);
}

inline void UnchangedImport(benchmark::State& state,
                            agent::types::ExternalSessionImporter& importer,
                            const std::string& root, const std::string& id) {
  // Made outside the state loop, so its cost is not in the measured time.
  auto first = importer.ImportExternalSession(base::Background(),
                                              {.root_path = root, .agent_session_id = id});
  if (!first) {
    state.SkipWithError("import failed");
    return;
  }
  for (auto _ : state) {
    // Each iteration reuses the first cursor, not the one just returned, so all start from the
    // same point.
    auto got = importer.ImportExternalSession(base::Background(),
                                              {.root_path = root,
                                               .agent_session_id = id,
                                               .after_timestamp = base::Time::FromUnix(1),
                                               .cursor = first->cursor});
    if (!got || !got->exchanges.empty()) {
      state.SkipWithError("unchanged import read exchanges");
      return;
    }
  }
}

}  // namespace velnor::bench
