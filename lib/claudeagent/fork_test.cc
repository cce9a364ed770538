// Transcript forks on real files: id renewal and parent remapping, cuts, titles, the search
// of project directories, refusals, and the two rules that name a project's directory.
#include "lib/claudeagent/fork.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"

namespace velnor::claudeagent {
namespace {

namespace bj = boost::json;

// The same id is written out inside kTranscript, so the two must change together.
constexpr const char* kSource = "0123abcd-0000-4000-8000-000000000001";

// Gives each test its own configuration directory holding one project, "-work-app". The source
// transcript is not written in SetUp, as each test needs its own text.
class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("velnor-claude-fork-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    project_ = dir_->path() + "/projects/-work-app";
    ASSERT_TRUE(base::MkdirAll(project_));
  }
  // Replaces the source if it exists, which Refusals relies on for its second half. An ASSERT in
  // here ends only this helper, not the calling test.
  void WriteSource(std::string_view text, std::string_view project = "") {
    std::string p = project.empty() ? project_ : std::string(project);
    ASSERT_TRUE(base::MkdirAll(p));
    ASSERT_TRUE(base::WriteFile(p + "/" + kSource + ".jsonl", text));
  }
  // Setting config_dir keeps the tests away from CLAUDE_CONFIG_DIR and the home directory.
  ForkSessionOptions Opts() { return ForkSessionOptions{.config_dir = dir_->path()}; }
  std::vector<bj::object> Lines(const std::string& id, std::string_view project = "") {
    std::string p = project.empty() ? project_ : std::string(project);
    auto text = base::ReadFile(p + "/" + id + ".jsonl");
    // EXPECT is used because the ASSERT macros need a function that returns void; on a failed read
    // the result is then empty.
    EXPECT_TRUE(text) << p;
    std::vector<bj::object> out;
    for (const std::string& l : base::Split(text.value_or(""), "\n")) {
      if (l.empty()) continue;
      out.push_back(*base::json::ParseObject(l));
    }
    return out;
  }
  std::optional<base::TempDir> dir_;
  std::string project_;
};

// Each entry covers one case: no uuid, a null parent, a parent in the file, an unknown parent and
// the session id as parent. The number n is 2^53 + 1, which a double cannot hold, and the line
// after it mixes a carriage return, an empty line and one of spaces.
const char* kTranscript =
    R"({"type":"summary","summary":"s","leafUuid":"u2"})"
    "\n"
    R"({"type":"user","uuid":"u1","parentUuid":null,"sessionId":"0123abcd-0000-4000-8000-000000000001","n":9007199254740993,"message":{"role":"user","content":"hi <b>"}})"
    "\r\n\n  \n"
    R"({"type":"assistant","uuid":"u2","parentUuid":"u1","message":{"role":"assistant","content":[{"type":"text","text":"yo"}]}})"
    "\n"
    R"({"type":"user","uuid":"u3","parentUuid":"gone","sessionId":"0123abcd-0000-4000-8000-000000000001"})"
    "\n"
    R"({"type":"system","uuid":"u4","parentUuid":"0123abcd-0000-4000-8000-000000000001"})"
    "\n";

TEST_F(ForkTest, CopiesEveryEntryWithNewIds) {
  WriteSource(kTranscript);
  auto r = ForkSession(kSource, Opts());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(ValidSessionID(r->session_id));
  EXPECT_NE(r->session_id, kSource);
  std::vector<bj::object> out = Lines(r->session_id);
  ASSERT_EQ(out.size(), 5u);  // blank lines dropped
  for (auto& e : out) {
    EXPECT_EQ(e["sessionId"], r->session_id.c_str());
    EXPECT_EQ(e["session_id"], r->session_id.c_str());
  }
  // leafUuid names an entry whose uuid was renewed, yet it keeps the old value because only uuid
  // and parentUuid go through the map.
  EXPECT_EQ(out[0]["leafUuid"], "u2");  // other keys are not remapped
  const bj::string u1 = out[1]["uuid"].as_string();
  EXPECT_NE(u1, "u1");
  EXPECT_TRUE(out[1]["parentUuid"].is_null());
  EXPECT_EQ(out[1]["n"].as_int64(), 9007199254740993);  // integers stay exact
  EXPECT_EQ(out[1]["message"].as_object()["content"], "hi <b>");
  EXPECT_EQ(out[2]["parentUuid"].as_string(), u1);
  EXPECT_EQ(out[3]["parentUuid"], "gone");  // outside the copy: kept
  // This parent is the old session id, which ForkSession puts in its map before any uuid.
  EXPECT_EQ(out[4]["parentUuid"].as_string(), r->session_id);
  // The source is untouched and no temporary file is left.
  auto src = base::ReadFile(project_ + "/" + kSource + ".jsonl");
  EXPECT_EQ(src.value_or(""), kTranscript);
  auto entries = base::ReadDir(project_);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
}

// The first fork keeps one entry and adds a title; the second keeps both entries and adds none.
// Both files therefore have two lines, for different reasons.
TEST_F(ForkTest, CutAtFirstEntryWithTitle) {
  WriteSource(R"({"type":"user","uuid":"u1"})"
              "\n"
              R"({"type":"user","uuid":"u2","parentUuid":"u1"})"
              "\n");
  ForkSessionOptions o = Opts();
  o.up_to_message_id = "u1";
  o.title = "  Forked chat \n";
  auto r = ForkSession(kSource, o);
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<bj::object> out = Lines(r->session_id);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["type"], "custom-title");
  EXPECT_EQ(out[1]["customTitle"], "Forked chat");
  EXPECT_FALSE(out[1].contains("parentUuid"));
  EXPECT_NE(out[1]["uuid"], out[0]["uuid"]);
  EXPECT_TRUE(base::ParseTime(std::string_view(out[1]["timestamp"].as_string())));
  EXPECT_EQ(out[1]["sessionId"].as_string(), r->session_id);

  // A title of blanks is trimmed to nothing and so counts as no title.
  o.title = "   ";
  o.up_to_message_id = "u2";
  auto plain = ForkSession(kSource, o);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Lines(plain->session_id).size(), 2u);  // no title entry
}

// Both entries get the id drawn for the second one, and the child follows it. Renewing ids in the
// same pass that rewrites the entries would give the first entry a different one.
TEST_F(ForkTest, DuplicateUuidsShareTheLastNewId) {
  WriteSource(R"({"uuid":"same"})"
              "\n"
              R"({"uuid":"same"})"
              "\n"
              R"({"uuid":"x","parentUuid":"same"})"
              "\n");
  auto r = ForkSession(kSource, Opts());
  ASSERT_TRUE(r);
  std::vector<bj::object> out = Lines(r->session_id);
  EXPECT_EQ(out[0]["uuid"], out[1]["uuid"]);
  EXPECT_EQ(out[2]["parentUuid"], out[0]["uuid"]);
}

// Each case starts from fresh options and changes at most one of them; an empty set function
// leaves them as they are. The path-like ids are long enough, so it is their characters that get
// them refused.
TEST_F(ForkTest, Refusals) {
  WriteSource(R"({"uuid":"u1"})"
              "\n");
  struct Case {
    std::string id;
    std::function<void(ForkSessionOptions&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"", nullptr, "invalid sessionId: "},
      {"abc", nullptr, "invalid sessionId: abc"},
      {"0123abcd/../x", nullptr, "invalid sessionId: 0123abcd/../x"},
      {"0123abcd\\..", nullptr, "invalid sessionId: 0123abcd\\.."},
      {"0123abcd-ffff", nullptr, "session 0123abcd-ffff not found"},
      {kSource, [](ForkSessionOptions& o) { o.up_to_message_id = "nope"; },
       "message nope not found"},
      {kSource, [](ForkSessionOptions& o) { o.config_dir += "/elsewhere"; },
       std::string("session ") + kSource + " not found"},
  };
  for (const Case& c : cases) {
    ForkSessionOptions o = Opts();
    if (c.set) c.set(o);
    auto r = ForkSession(c.id, o);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The second line is valid JSON but not an object, so the good first line is not forked either.
  WriteSource("{\"uuid\":\"u1\"}\n[1]\n");
  auto bad = ForkSession(kSource, Opts());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            project_ + "/" + kSource + ".jsonl: json: cannot unmarshal array into object");
  // The one file left is the source.
  EXPECT_EQ(base::ReadDir(project_)->size(), 1u);  // nothing written
}

// The source lies only in the directory named after work, so finding it shows that dir is turned
// into a key the same way.
TEST_F(ForkTest, DirectoryNamesTheOnlyProjectSearched) {
  const std::string work = dir_->path() + "/wörk dir";
  ASSERT_TRUE(base::MkdirAll(work));
  const std::string key = ProjectKey(work);
  EXPECT_TRUE(key.ends_with("-w-rk-dir")) << key;  // one "-" per non-ASCII character
  const std::string project = dir_->path() + "/projects/" + key;
  WriteSource(R"({"uuid":"u1"})"
              "\n",
              project);
  ForkSessionOptions o = Opts();
  o.dir = work;
  auto r = ForkSession(kSource, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Lines(r->session_id, project).size(), 1u);
  // The key of this path has no directory under projects, which the search skips as if it were
  // empty.
  o.dir = dir_->path();  // another project: not found there
  EXPECT_FALSE(ForkSession(kSource, o));
}

TEST(ProjectNameTest, Rules) {
  EXPECT_EQ(ProjectKey("/Users/dev/work/app"), "-Users-dev-work-app");
  EXPECT_EQ(ProjectKey("/a/b/../c/"), "-a-c");
  // The four bytes decode to one character, so ProjectKey writes one "-" for it after the one for
  // the slash.
  EXPECT_EQ(ProjectKey("/x/\xF0\x9F\x98\x80y"), "-x--y");  // one "-" for a character above U+FFFF
  EXPECT_EQ(ClaudeProjectDirName("/x/\xF0\x9F\x98\x80y"), "-x---y");  // two UTF-16 units
  EXPECT_EQ(ClaudeProjectDirName("  /Users/dev/work/app "), "-Users-dev-work-app");
  EXPECT_EQ(ClaudeProjectDirName("   "), "");
  EXPECT_EQ(ClaudeProjectPathHash("abc"), "22ci");
  // The slash and 199 letters make exactly 200 units, the longest path that gets no hash; one
  // letter more adds it.
  const std::string p200 = "/" + std::string(199, 'a');
  EXPECT_EQ(ClaudeProjectDirName(p200), "-" + std::string(199, 'a'));
  const std::string p201 = p200 + "b";
  EXPECT_EQ(ClaudeProjectDirName(p201),
            "-" + std::string(199, 'a') + "-" + ClaudeProjectPathHash(p201));
  // 207 is 200 units, the "-" and at most six base-36 digits, since 2^31 is less than 36^6.
  EXPECT_LE(ClaudeProjectDirName("/" + std::string(5000, 'z')).size(), 207u);
}

TEST(NewUUIDTest, VersionFourLayout) {
  const std::string u = NewUUID();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
  // The variant fixes the top two bits of this digit to 10, which leaves 8, 9, a and b.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(NewUUID(), u);
}

}  // namespace
}  // namespace velnor::claudeagent
