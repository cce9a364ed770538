/*
 * Exercises the search against a temporary tree of small shell scripts, mostly through LookPathIn,
 * so that the list is explicit, with LookPath used where the environment's PATH matters. The
 * fixture makes the directories, and each test adds its programs and moves the process into cwd
 * before searching. The expected paths and error texts are built with the same helper that created
 * the files.
 */
#include "lib/platform/lookpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::platform {
namespace {

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto td = base::TempDir::Create("velnor-lookpath-");
    ASSERT_TRUE(td.has_value());
    dir_.emplace(std::move(*td));
    ASSERT_TRUE(base::MkdirAll(P("bin1")));
    ASSERT_TRUE(base::MkdirAll(P("bin2")));
    ASSERT_TRUE(base::MkdirAll(P("cwd")));
    ASSERT_TRUE(base::MkdirAll(P("bin2/tool-dir")));
  }
  std::string P(std::string_view rel) const { return base::paths::Join({dir_->path(), rel}); }
  void Program(std::string_view rel, mode_t mode = 0755) {
    ASSERT_TRUE(base::WriteFile(P(rel), "#!/bin/sh\nexit 0\n"));
    // The mode is set by a separate chmod so that it holds exactly, whatever the process's umask
    // did when the file was created.
    ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0);
  }
  // Empty until SetUp has run; P dereferences it, so no path can be built before then.
  std::optional<base::TempDir> dir_;
};

TEST_F(LookPathTest, SearchesPathInOrderAndSkipsCurrentDirectory) {
  Program("bin1/tool", 0644);  // not executable: skipped
  Program("bin2/tool");
  Program("cwd/tool");
  Program("cwd/only-here");
  ASSERT_EQ(::chdir(P("cwd").c_str()), 0);
  // The leading empty element and "." would both mean cwd, which holds an executable tool.
  // Honouring either would return that file before bin2 is reached. bin1 then offers a 0644 file,
  // which must be passed over without ending the search.
  const std::string list = ":.:cwd:" + P("bin1") + ":" + P("bin2");

  auto got = LookPathIn("tool", list);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, P("bin2/tool"));

  auto here = LookPathIn("only-here", list);
  ASSERT_FALSE(here.has_value());
  EXPECT_EQ(here.error().Message(), "exec: \"only-here\": executable file not found in $PATH");
  EXPECT_TRUE(base::Is(here.error(), kErrNotFound));
  ASSERT_NE(base::As<ExecError>(here.error()), nullptr);
  EXPECT_EQ(base::As<ExecError>(here.error())->name(), "only-here");

  // A directory of the right name is not a program.
  EXPECT_FALSE(LookPathIn("tool-dir", P("bin2")).has_value());
  EXPECT_FALSE(LookPathIn("", P("bin2")).has_value());

  // The environment's PATH is the one LookPath uses.
  {
    testutil::ScopedEnv path("PATH", list);
    EXPECT_EQ(*LookPath("tool"), P("bin2/tool"));
    EXPECT_FALSE(LookPath("only-here").has_value());
  }
  // Outside the block the search depends on the PATH the test was started with.
  EXPECT_TRUE(LookPath("sh").has_value());
}

TEST_F(LookPathTest, NameWithSlashIsCheckedAtThatPathAlone) {
  Program("cwd/run");
  Program("cwd/noexec", 0644);
  ASSERT_EQ(::chdir(P("cwd").c_str()), 0);
  // The path comes back as it was written, not made absolute, and the bin2 list plays no part.
  EXPECT_EQ(*LookPathIn("./run", P("bin2")), "./run");
  EXPECT_EQ(*LookPathIn(P("cwd/run"), ""), P("cwd/run"));

  auto missing = LookPathIn("./nope", P("bin2"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "exec: \"./nope\": stat ./nope: no such file or directory");
  // A name with a slash keeps the cause of the failed stat, so callers can tell it from a search
  // that ran through the whole list.
  EXPECT_FALSE(base::Is(missing.error(), kErrNotFound));
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  auto dir = LookPathIn(P("bin1"), "");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "exec: \"" + P("bin1") + "\": is a directory");

  // Even root needs an execute bit on a regular file.
  auto noexec = LookPathIn("./noexec", "");
  ASSERT_FALSE(noexec.has_value());
  EXPECT_EQ(noexec.error().Message(), "exec: \"./noexec\": permission denied");
}

}  // namespace
}  // namespace velnor::platform
