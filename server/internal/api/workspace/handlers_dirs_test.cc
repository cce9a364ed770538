// The managed-directory routes through real HTTP requests to an in-process server over a real
// registry of roots and application context.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/fs/registry.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
namespace paths = base::paths;

// Gives each test two directories, work/proj and work/other, neither of them managed yet. They are
// made before the server starts. The fatal-failure wrappers are needed because an ASSERT inside a
// helper returns from that helper alone and would let the setup go on.
class DirHandlers : public testing::HandlerStack {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeDirs("velnor-dir-handlers-", {"work/proj", "work/other"}));
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // The status and the decoded body.
  std::pair<int, json::value> Call(std::string method, std::string path, std::string body = {}) {
    auto r = http_.Call(std::move(method), path, std::move(body));
    return {r.status, r.body};
  }
  std::string Error(const json::value& v) { return testing::ErrorText(v); }
  // Writes both keys, so "create" is sent explicitly even when it is false.
  std::string AddBody(const std::string& path, bool create = false) {
    return base::json::Write(json::object{{"path", path}, {"create", create}});
  }
};

// One root taken through its whole life. The steps depend on each other: the id from the add is
// used in the rename, and the renamed path in the removal.
TEST_F(DirHandlers, AddListRenameRemove) {
  auto [st, empty] = Call("GET", "/api/dirs");
  EXPECT_EQ(st, 200);
  // No roots must be written as an empty array, not as null.
  EXPECT_EQ(base::json::Write(empty), "[]");

  auto [added_st, added] = Call("POST", "/api/dirs", AddBody(At("work/proj")));
  ASSERT_EQ(added_st, 200) << base::json::Write(added);
  const json::object& dir = added.as_object();
  // Collected in the order of the reply, so the comparison below fixes the order of the keys as
  // well as their presence.
  std::vector<std::string> keys;
  for (const auto& kv : dir) keys.emplace_back(kv.key());
  // Without git in the directory the repository check still answers (false), as does the
  // worktree check.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "display_name", "root_path", "meta_location",
                                            "created_at", "updated_at", "size", "mtime",
                                            "is_git_repo", "is_git_worktree"}));
  // The id comes from the last part of the path: work/proj becomes "proj".
  EXPECT_EQ(dir.at("id").as_string(), "proj");
  EXPECT_EQ(dir.at("meta_location").as_string(), "project");
  EXPECT_FALSE(dir.at("is_git_worktree").as_bool());
  // Adding the same directory again refreshes it.
  EXPECT_EQ(Call("POST", "/api/dirs", AddBody(At("work/proj"))).first, 200);

  auto [list_st, list] = Call("GET", "/api/dirs");
  EXPECT_EQ(list_st, 200);
  // Still one entry, so the second add did not create a duplicate.
  ASSERT_EQ(list.as_array().size(), 1u);

  auto [ren_st, renamed] = Call("POST", "/api/dirs/proj/rename", R"({"name":"Proj"})");
  ASSERT_EQ(ren_st, 200) << base::json::Write(renamed);
  EXPECT_EQ(renamed.as_object().at("id").as_string(), "Proj");
  // The rename also moves the directory on disk, from work/proj to work/Proj.
  EXPECT_TRUE(base::Stat(At("work/Proj")));

  // Here the path is given in the query; the failure cases below send it in the body.
  auto [rm_st, removed] = Call("DELETE", "/api/dirs?path=" + At("work/Proj"));
  ASSERT_EQ(rm_st, 200) << base::json::Write(removed);
  EXPECT_EQ(removed.as_object().at("id").as_string(), "Proj");
  EXPECT_TRUE(base::Stat(At("work/Proj")));  // the files stay
}

// Every case is refused, so the single root added first must be the only one left at the end. Two
// cases use work/other, which exists on disk but is not managed: renaming proj to "other"
// conflicts with that directory and gives 409, while removing it finds no such root and gives 404.
TEST_F(DirHandlers, FailuresMapToTheirStatuses) {
  ASSERT_EQ(Call("POST", "/api/dirs", AddBody(At("work/proj"))).first, 200);
  // A second directory with the same last name as the managed root, so that adding it clashes on
  // the name although the path differs.
  ASSERT_TRUE(base::MkdirAll(At("elsewhere/proj")));
  // A path that exists but is a plain file, to separate the 400 for a non-directory from the 404
  // for a missing path.
  ASSERT_TRUE(base::WriteFile(At("file.txt"), "x"));
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;  // empty: not checked
  } cases[] = {
      {"POST", "/api/dirs", "{", 400, "invalid json"},
      {"POST", "/api/dirs", R"({"path":1})", 400, "invalid json"},
      {"POST", "/api/dirs", AddBody("rel"), 400, "path must be absolute"},
      {"POST", "/api/dirs", AddBody(At("elsewhere/proj")), 409, ""},
      {"POST", "/api/dirs/proj/rename", "[", 400, "invalid json"},
      {"POST", "/api/dirs/nope/rename", R"({"name":"x"})", 404, ""},
      {"POST", "/api/dirs/proj/rename", R"({"name":"a/b"})", 400,
       "root name must not contain path separators"},
      {"POST", "/api/dirs/proj/rename", R"({"name":"other"})", 409, "root path already exists"},
      {"DELETE", "/api/dirs", "", 400, "path required"},
      {"DELETE", "/api/dirs", R"({"path":"rel"})", 400, "path must be absolute"},
      {"DELETE", "/api/dirs", base::json::Write(json::object{{"path", At("work/other")}}), 404, ""},
      {"GET", "/api/local_dirs?path=" + At("file.txt"), "", 400, "path is not a directory"},
      {"GET", "/api/local_dirs?path=" + At("nope"), "", 404, ""},
  };
  for (const Case& c : cases) {
    auto [st, body] = Call(c.method, c.path, c.body);
    EXPECT_EQ(st, c.status) << c.method << " " << c.path << " " << base::json::Write(body);
    // Cases with an empty error check the status alone.
    if (!c.error.empty()) {
      EXPECT_EQ(Error(body), c.error) << c.path;
    }
  }
  // Read from the registry itself rather than through a route, to show that no refused request
  // added or removed a root.
  EXPECT_EQ(dirs_->List().size(), 1u);
}

// Without a path the listing starts at the home directory, whose one visible entry is the
// directory made here.
TEST_F(DirHandlers, LocalDirsListsHomeByDefault) {
  ASSERT_TRUE(base::MkdirAll(paths::Join({home_, "code"})));
  auto [st, out] = Call("GET", "/api/local_dirs");
  ASSERT_EQ(st, 200) << base::json::Write(out);
  EXPECT_EQ(out.as_object().at("path").as_string(), home_);
  ASSERT_EQ(out.as_object().at("items").as_array().size(), 1u);
}

}  // namespace
}  // namespace velnor::api
