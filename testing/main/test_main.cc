// The main function of every test program: GoogleTest's own, plus --test_file=NAME, which runs
// only the tests defined in the source file NAME. One program holds the tests of a whole
// package (one link, one copy of the package's code on disk), while ctest still runs the tests
// of each file as a test of its own, side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kFileFlag = "--test_file=";

// True when path names the file (a whole last component), whatever directory it was compiled
// from.
bool NamesFile(std::string_view path, std::string_view file) {
  if (path.size() < file.size() || path.substr(path.size() - file.size()) != file) return false;
  return path.size() == file.size() || path[path.size() - file.size() - 1] == '/';
}

// The filter that selects exactly the tests of file, or "" when it defines none.
std::string FilterForFile(std::string_view file) {
  std::string filter;
  testing::UnitTest* unit = testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const testing::TestSuite* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const testing::TestInfo* info = suite->GetTestInfo(j);
      if (!NamesFile(info->file(), file)) continue;
      if (!filter.empty()) filter += ':';
      filter += suite->name();
      filter += '.';
      filter += info->name();
    }
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  std::string file;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kFileFlag)) {
      file = arg.substr(kFileFlag.size());
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  // A filter given by hand is more specific than the file: it wins.
  if (!file.empty() && GTEST_FLAG_GET(filter) == "*") {
    std::string filter = FilterForFile(file);
    if (filter.empty()) {
      std::fprintf(stderr, "%s: no tests defined in %s\n", argv[0], file.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
