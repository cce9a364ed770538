// Helpers shared by this package's tests: an independent encoder (python3's codecs) that writes
// fixtures and expectations into a directory, and a scratch tree with a home directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/fs/root.h"

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/platform/process.h"
#include "server/internal/config/environment.h"

namespace velnor::fs::testutil {

// The text of a result: the value (or "ok"), or "error: <text>".
template <class T>
std::string Show(const base::Result<T>& r) {
  if constexpr (std::is_void_v<T>) {
    return r ? "ok" : "error: " + r.error().Message();
  } else {
    return r ? std::string(*r) : "error: " + r.error().Message();
  }
}

// Runs a python3 program with arguments; fails with its output when it does not exit with 0.
inline base::Status RunPython(const std::string& program, std::vector<std::string> args = {}) {
  platform::ProcessOptions o;
  o.argv = {"python3", "-c", program};
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.stdout_io = platform::Stdio::Pipe();
  o.stderr_io = platform::Stdio::SameAsStdout();
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<platform::Process> p,
                          platform::Process::Start(std::move(o)));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
  auto out = p->Stdout().ReadAll(ctx);
  VELNOR_ASSIGN_OR_RETURN(platform::ExitStatus st, p->Wait(ctx));
  if (!st.Success()) {
    return base::Unexpected(
        base::Errorf("python3: %s: %s", st.String(), out ? *out : std::string()));
  }
  return {};
}

// A scratch tree with a home and a state directory of its own: <tmp>/home, <tmp>/state and
// <tmp>/work/app. Roots and the environment name them; the process environment is left alone.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-fs-");
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    home_ = base::paths::Join({tmp_->path(), "home"});
    root_ = base::paths::Join({tmp_->path(), "work", "app"});
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    ASSERT_TRUE(base::MkdirAll(root_, 0755));
    state_ = base::paths::Join({tmp_->path(), "state"});
  }

  RootInfo Project() const { return NewRootInfo("", "", root_); }
  RootInfo Home() const { return HomeAt(root_); }
  // A home-location root for a directory, its metadata under this test's home.
  RootInfo HomeAt(std::string_view dir, std::string_view id = "") const {
    RootInfo r = NewRootInfo(id, "", dir);
    r.meta_location = "home";
    r.home_dir = home_;
    return r;
  }
  config::Environment Env() const { return config::Environment(state_, home_); }
  // The absolute path of a root-relative path.
  std::string At(std::string_view rel) const { return base::paths::Join({root_, rel}); }
  // Writes a file below the root, creating its directories.
  void Put(std::string_view rel, std::string_view data) {
    std::string path = At(rel);
    ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path)));
    ASSERT_TRUE(base::WriteFile(path, data));
  }

  std::optional<base::TempDir> tmp_;
  std::string home_, root_, state_;
};

}  // namespace velnor::fs::testutil
