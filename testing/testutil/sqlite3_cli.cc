#include "testing/testutil/sqlite3_cli.h"

#include <chrono>

#include "lib/platform/lookpath.h"
#include "lib/platform/process.h"

namespace velnor::testutil {

std::optional<std::string> Sqlite3Query(const std::string& db, const std::string& sql) {
  if (!platform::LookPath("sqlite3")) return std::nullopt;
  platform::ProcessOptions o;
  // A busy timeout, so that a query made while the code under test writes waits for the write
  // instead of failing on the locked file.
  o.argv = {"sqlite3", "-cmd", ".timeout 30000", db, sql};
  o.stdout_io = platform::Stdio::Pipe();
  auto p = platform::Process::Start(std::move(o));
  if (!p) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto out = (*p)->Stdout().ReadAll(ctx);
  auto st = (*p)->Wait(ctx);
  // A failing statement (a syntax error, a missing table, a locked file) prints nothing on
  // standard output; it must not read as an empty result.
  if (!out || !st || !st->Success()) return std::nullopt;
  return *out;
}

}  // namespace velnor::testutil
