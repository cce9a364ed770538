// The search benchmarks' root: sessions made through the store, their logs written in the
// store's own line format directly (much quicker than appends with an index write each, and the
// same files). Every rare_every-th session holds the word "quuxification" once, in a reply
// halfway through its log.
#pragma once

#include <chrono>
#include <string>

#include "lib/base/context.h"
#include "lib/base/time.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/manager.h"

namespace velnor::bench {

inline constexpr char kSearchContent[] =
    "Refactor the parser so that it keeps the byte offsets of every token; the formatter needs "
    "them to report errors at the right column. Keep the public interface unchanged.";

// Sessions named "Session <i>"; false when a session or a log cannot be written.
inline bool FillSearchRoot(session::Manager& m, const fs::RootInfo& root, int sessions,
                           int exchanges, int rare_every) {
  const base::Context ctx = base::Background();
  const base::Time t0 = base::Time::FromUnix(1740816930);
  for (int i = 0; i < sessions; ++i) {
    auto created = m.Create(ctx, {.type = "chat", .name = "Session " + std::to_string(i)});
    if (!created) return false;
    std::string log;
    for (int j = 1; j <= exchanges; ++j) {
      std::string content = kSearchContent;
      if (i % rare_every == rare_every / 2 && j == exchanges / 2) {
        content += " The quuxification step fails.";
      }
      log += session::ExchangeLine({.seq = j,
                                    .role = j % 2 ? "user" : "agent",
                                    .agent = "claude",
                                    .content = content,
                                    .timestamp = t0.Add(std::chrono::seconds(i * 100 + j))}) +
             "\n";
    }
    if (!root.WriteMetaFile("sessions/" + (*created)->key + ".jsonl", log)) return false;
  }
  return true;
}

}  // namespace velnor::bench
