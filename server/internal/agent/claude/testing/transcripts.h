// Test helpers for Claude Code transcripts: entry lines in the program's shape and files
// written with a chosen modification time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/time.h"
#include "lib/claudeagent/fork.h"
#include "server/internal/agent/claude/importer.h"

namespace velnor::agent::claude::testing {

struct Entry {
  std::string type = "user";  // "user", "assistant", "system", ...
  std::string content;        // message.content as JSON text ("" leaves no message)
  std::string uuid;
  std::string timestamp;
  std::string session_id;
  std::string cwd;
  std::string tool_use_result;  // toolUseResult as JSON text; "" for none
  std::string agent_id;         // agentId of a subagent transcript
};

// One transcript line (without newline).
inline std::string Line(const Entry& e) {
  boost::json::object o;
  o["type"] = e.type;
  if (!e.session_id.empty()) o["sessionId"] = e.session_id;
  if (!e.agent_id.empty()) o["agentId"] = e.agent_id;
  if (!e.cwd.empty()) o["cwd"] = e.cwd;
  if (!e.uuid.empty()) o["uuid"] = e.uuid;
  if (!e.timestamp.empty()) o["timestamp"] = e.timestamp;
  if (!e.content.empty()) {
    boost::json::object m;
    m["role"] = e.type;
    m["content"] = base::json::Parse(e.content).value();
    o["message"] = std::move(m);
  }
  if (!e.tool_use_result.empty()) o["toolUseResult"] = base::json::Parse(e.tool_use_result).value();
  return base::json::Write(o);
}

// A JSON string literal of text.
inline std::string Str(std::string_view text) { return base::json::QuoteString(text); }

// Writes data to path (directories made) and sets its modification time to unix_sec.
inline void WriteAt(const std::string& path, std::string_view data, int64_t unix_sec) {
  ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path)));
  ASSERT_TRUE(base::WriteFile(path, data));
  if (unix_sec > 0) {
    struct timespec times[2] = {{unix_sec, 0}, {unix_sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
}

// A temporary home directory (for Claude Code's projects directory), a root to list, and an
// importer reading that home.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::TempDir::Create("velnor-claude-history-");
    ASSERT_TRUE(tmp);
    tmp_.emplace(*std::move(tmp));
    home_ = tmp_->path() + "/home";
    root_ = tmp_->path() + "/work";
    ASSERT_TRUE(base::MkdirAll(root_));
    ASSERT_TRUE(base::MkdirAll(home_));
    importer_ = NewImporter(" claude ", config::Environment(tmp_->path() + "/state", home_));
  }
  // Where Claude Code keeps the transcripts of root.
  std::string ProjectDir(const std::string& root) const {
    return home_ + "/.claude/projects/" + claudeagent::ClaudeProjectDirName(root);
  }

  std::optional<base::TempDir> tmp_;
  std::string home_, root_;
  std::shared_ptr<Importer> importer_;
};

}  // namespace velnor::agent::claude::testing
