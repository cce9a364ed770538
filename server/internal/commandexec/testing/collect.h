// Test helper: everything a command printed and how it ended.
#pragma once

#include <chrono>
#include <string>

#include "server/internal/commandexec/commandexec.h"

namespace velnor::commandexec::testing {

struct Ran {
  std::string output;
  Result result;
};

// Reads the whole output, then the result; a limit of 15 s (the commands take well under a
// second) turns a hang into a failure, and the hung command is terminated.
inline Ran Collect(const ProcessPtr& p) {
  Ran r;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(15));
  for (auto out = p->Output();;) {
    auto chunk = out->Recv(ctx);
    if (!chunk || !*chunk) break;
    r.output += **chunk;
  }
  r.result = p->Wait(ctx);
  if (ctx.Done()) (void)p->Terminate();
  return r;
}

}  // namespace velnor::commandexec::testing
