// A test fixture for the session store: a temporary project root, a temporary state directory
// (XDG_CONFIG_HOME) and home directory, and a settable clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/time.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/sqlite_db.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::session {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-session-");
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
    root_dir_ = base::paths::Join({tmp_->path(), "proj"});
    state_parent_ = base::paths::Join({tmp_->path(), "config"});
    home_ = base::paths::Join({tmp_->path(), "home"});
    ASSERT_TRUE(base::MkdirAll(root_dir_).has_value());
    ASSERT_TRUE(base::MkdirAll(home_).has_value());
    xdg_env_.emplace("XDG_CONFIG_HOME", state_parent_);
    home_env_.emplace("HOME", home_);
    root_ = fs::NewRootInfo("proj", "proj", root_dir_);
    root_.home_dir = home_;
  }

  std::unique_ptr<Manager> NewStore(std::vector<Manager::Option> opts = {}) {
    // The fake clock first, so that a test's own options override it.
    opts.insert(opts.begin(), Manager::WithClock([this] { return Tick(); }));
    return std::make_unique<Manager>(root_, opts);
  }

  // The fake clock: each reading advances it by one second.
  base::Time Tick() {
    now_ = now_.Add(std::chrono::seconds(1));
    return now_;
  }

  std::string MetaDir() const { return base::paths::Join({root_dir_, ".velnor"}); }
  std::string MetaPath(std::string_view rel) const {
    return base::paths::Join({MetaDir(), std::string(rel)});
  }
  std::string RootDB() const { return MetaPath("sessions/session-list.db"); }
  std::string LinkPath() const { return RootDB() + ".link"; }
  std::string StateDir() const { return base::paths::Join({state_parent_, "velnor"}); }
  std::string FallbackDB() const {
    return base::paths::Join({StateDir(), root_.id, "session-list.db"});
  }
  std::string ReadOrEmpty(const std::string& path) const {
    auto d = base::ReadFile(path);
    return d ? *d : std::string();
  }

  // Runs a statement on a second connection to the root database (the store keeps its own).
  void ExecSQL(const std::string& sql, const std::vector<internal::Value>& args = {}) {
    auto db = internal::Db::Open(RootDB(), 5000);
    ASSERT_TRUE(db.has_value());
    auto st = (*db)->Exec(sql, args);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // The first column of every row of a query, as text, on a second connection.
  std::vector<std::string> QueryColumn(const std::string& sql,
                                       const std::vector<internal::Value>& args = {}) {
    std::vector<std::string> out;
    auto db = internal::Db::Open(RootDB(), 5000);
    EXPECT_TRUE(db.has_value());
    if (!db) return out;
    auto rows = (*db)->Query(sql, args);
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    if (!rows) return out;
    while (true) {
      auto row = rows->Step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      out.push_back(rows->Text(0));
    }
    return out;
  }

  base::Context ctx_ = base::Background();
  std::optional<testutil::ScopedEnv> xdg_env_, home_env_;
  std::optional<base::TempDir> tmp_;
  std::string root_dir_, state_parent_, home_;
  fs::RootInfo root_;
  base::Time now_ = base::Time::FromUnix(1740816930);  // 2025-03-01T08:15:30Z
};

}  // namespace velnor::session
