// Test helpers for Codex session files: rollout lines in the program's shape, a temporary
// Codex home, and files written with a chosen modification time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/agent/codex/importer.h"
#include "server/internal/agent/discovery.h"

namespace velnor::agent::codex::testing {

namespace bj = boost::json;

// One rollout line (without newline) of a type and a payload given as JSON text.
inline std::string Rec(std::string_view type, std::string_view payload,
                       std::string_view timestamp = "") {
  bj::object o;
  if (!timestamp.empty()) o["timestamp"] = timestamp;
  o["type"] = type;
  o["payload"] = base::json::Parse(payload).value();
  return base::json::Write(o);
}

inline std::string Q(std::string_view s) { return base::json::QuoteString(s); }

inline std::string Meta(std::string_view id, std::string_view cwd, std::string_view extra = "") {
  std::string p = "{\"id\":" + Q(id) + (cwd.empty() ? "" : ",\"cwd\":" + Q(cwd));
  if (!extra.empty()) p += "," + std::string(extra);
  return Rec("session_meta", p + "}");
}
inline std::string User(std::string_view text, std::string_view ts = "") {
  return Rec("response_item",
             R"({"type":"message","role":"user","content":[{"type":"input_text","text":)" +
                 Q(text) + "}]}",
             ts);
}
inline std::string Agent(std::string_view text, std::string_view ts = "") {
  return Rec("response_item",
             R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":)" +
                 Q(text) + "}]}",
             ts);
}
inline std::string Call(std::string_view name, std::string_view call_id, std::string_view args,
                        std::string_view ts = "") {
  return Rec("response_item",
             R"({"type":"function_call","name":)" + Q(name) + R"(,"call_id":)" + Q(call_id) +
                 R"(,"arguments":)" + Q(args) + "}",
             ts);
}
inline std::string Output(std::string_view call_id, std::string_view output,
                          std::string_view ts = "") {
  return Rec("response_item",
             R"({"type":"function_call_output","call_id":)" + Q(call_id) + R"(,"output":)" +
                 Q(output) + "}",
             ts);
}
inline std::string Rollback(int turns) {
  return Rec("event_msg",
             R"({"type":"thread_rolled_back","num_turns":)" + std::to_string(turns) + "}");
}

// The lines joined, each ended by a newline.
inline std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Writes data to path (directories made) and sets its modification time to unix_sec (0 keeps
// the time of writing).
inline void WriteAt(const std::string& path, std::string_view data, int64_t unix_sec = 0) {
  ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path)));
  ASSERT_TRUE(base::WriteFile(path, data));
  if (unix_sec == 0) return;
  struct timespec times[2] = {{unix_sec, 0}, {unix_sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A temporary Codex home with a project root, and an importer over it.
class CodexHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("codexhist-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<base::TempDir>(std::move(*dir));
    home_ = NormalizeComparablePath(dir_->path());
    codex_home_ = home_ + "/codex";
    root_ = home_ + "/project";
    ASSERT_TRUE(base::MkdirAll(root_));
    importer_ = NewImporter(" codex ", config::Environment(home_ + "/state", home_ + "/user",
                                                           {{"CODEX_HOME", codex_home_}}));
  }
  // A session file under sessions/2026/12/17 named like Codex names them.
  std::string SessionPath(std::string_view id, std::string_view dir = "2026/12/17") const {
    return codex_home_ + "/sessions/" + std::string(dir) + "/rollout-2026-12-17T10-00-00-" +
           std::string(id) + ".jsonl";
  }

  std::unique_ptr<base::TempDir> dir_;
  std::string home_, codex_home_, root_;
  std::shared_ptr<Importer> importer_;
};

}  // namespace velnor::agent::codex::testing
