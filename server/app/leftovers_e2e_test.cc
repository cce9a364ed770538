// The temporary siblings that writes cut short by a kill leave beside the service's files, with
// the real velnor executable: its start removes those of its own writes that are old enough, in
// the state directory, the agent configuration backups, the roots' metadata directories and
// beside the agents' own files that a switch, a provider switch or an import writes, and keeps
// every other file (the user's, a younger temporary that a
// second service sharing the state directory may be writing).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/app/internal/service_test_support.h"
#include "server/internal/fs/registry.h"

namespace velnor::app {
namespace {

namespace paths = base::paths;

constexpr const char* kDigits = "0123456789abcdef";  // 16 random digits as a write makes them

class LeftoverTemporaries : public testing::ServiceProcessTest {
 protected:
  void SetUp() override {
    ServiceProcessTest::SetUp();
    ASSERT_TRUE(base::MkdirAll(home_ + "/.tool"));
    ASSERT_TRUE(base::MkdirAll(home_ + "/.codex"));
    ASSERT_TRUE(base::MkdirAll(state_ + "/agents-config/tool-w"));
  }

  // A file last modified age ago.
  void Put(const std::string& path, std::chrono::seconds age) {
    ASSERT_TRUE(base::WriteFile(path, "partial"));
    const auto when = std::chrono::system_clock::now() - age;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    for (auto& t : times) t = {.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
};

TEST_F(LeftoverTemporaries, StartRemovesOnlyTheServicesOwnOldTemporaries) {
  // A backup whose switch writes ~/.tool/s.json, so that the agent's directory is one the
  // service writes in.
  ASSERT_TRUE(base::WriteFile(
      state_ + "/agents-config/manifest.json",
      R"([{"id": "tool-w", "agent": "tool", "name": "w", "createdAt": "2026-01-01T00:00:00Z",
          "updatedAt": "2026-01-01T00:00:00Z", "sources": [{"sourcePath": "~/.tool/s.json",
          "backupPath": "tool-w/001-s.json"}], "envKeys": []}])"));
  ASSERT_TRUE(base::WriteFile(state_ + "/agents-config/tool-w/001-s.json", "{}"));
  // Two managed roots, their metadata in the project and in the home; a third whose metadata
  // directory links out of its root, where nothing is the service's to remove.
  const std::string project = tmp_->path() + "/project", in_home = tmp_->path() + "/in-home";
  const std::string linked = tmp_->path() + "/linked", elsewhere = tmp_->path() + "/elsewhere";
  for (const auto& d : {project + "/.velnor/sessions", in_home, linked, elsewhere}) {
    ASSERT_TRUE(base::MkdirAll(d));
  }
  ASSERT_EQ(::symlink(elsewhere.c_str(), (linked + "/.velnor").c_str()), 0);
  {
    fs::Registry registry(state_ + "/registry.json", home_);
    ASSERT_TRUE(registry.UpsertWithMetaLocation(project, "project").status);
    ASSERT_TRUE(registry.UpsertWithMetaLocation(in_home, "home").status);
    ASSERT_TRUE(registry.UpsertWithMetaLocation(linked, "project").status);
  }
  const std::string home_meta = home_ + "/.velnor/in-home";
  ASSERT_TRUE(base::MkdirAll(home_meta + "/sessions"));
  ASSERT_TRUE(base::MkdirAll(project + "/.velnor/uploads"));
  const std::string digits = kDigits;
  const auto old = std::chrono::minutes(5);
  struct Case {
    std::string path;
    std::chrono::seconds age;
    bool kept;
  };
  const std::vector<Case> cases = {
      // Writes cut short long enough ago.
      {state_ + "/preferences.json.tmp-" + digits, old, false},
      {state_ + "/api-providers.json.tmp-" + digits, old, false},
      {state_ + "/.autostart-environment-1234567890123456", old, false},
      {state_ + "/agents-config/manifest.json.tmp-" + digits, old, false},
      {state_ + "/agents-config/tool-w/001-s.json.tmp-" + digits, old, false},
      {home_ + "/.tool/s.json.tmp-" + digits, old, false},
      // A provider switch's rewrite of the agent's own file, and a root's metadata files.
      {home_ + "/.codex/config.toml.tmp-" + digits, old, false},
      {project + "/.velnor/scheduled-agent-tasks.json.tmp-" + digits, old, false},
      {project + "/.velnor/sessions/1797700782-b52dadd2e0aa.jsonl.tmp-" + digits, old, false},
      {home_meta + "/scheduled-agent-tasks.json.tmp-" + digits, old, false},
      {home_meta + "/sessions/1797700782-b52dadd2e0aa.jsonl.tmp-" + digits, old, false},
      {project + "/.velnor/sessions/1797700782-b52dadd2e0aa.jsonl.tmp-" + std::string(16, 'e'),
       std::chrono::seconds(0), true},
      // An upload is the user's file whatever its name; so is what lies where a link points.
      {project + "/.velnor/uploads/a.txt.tmp-" + digits, old, true},
      {elsewhere + "/scheduled-agent-tasks.json.tmp-" + digits, old, true},
      {home_ + "/.codex/notes.toml.tmp-" + digits, old, true},
      // A write that may still be at work in another service sharing the state directory.
      {state_ + "/preferences.json.tmp-" + std::string(16, 'e'), std::chrono::seconds(0), true},
      // Names that are not the service's temporaries.
      {state_ + "/preferences.json.tmp-" + digits.substr(1), old, true},
      {state_ + "/notes.tmp-" + std::string(16, 'G'), old, true},
      {state_ + "/preferences.json", old, true},
      // Beside the agents' own files only the temporaries of the files the service writes go.
      {home_ + "/.tool/other.json.tmp-" + digits, old, true},
      {home_ + "/.tool/s.json.bak", old, true},
  };
  for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(Put(c.path, c.age));
  // A directory named as a temporary is no file a write left.
  ASSERT_TRUE(base::MkdirAll(state_ + "/registry.json.tmp-" + digits));

  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Case& c : cases) {
    auto there = base::Exists(c.path);
    ASSERT_TRUE(there.has_value());
    EXPECT_EQ(*there, c.kept) << c.path;
  }
  EXPECT_TRUE(base::Exists(state_ + "/registry.json.tmp-" + digits).value_or(false));
}

}  // namespace
}  // namespace velnor::app
