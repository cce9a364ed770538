// The skill loader over real directories.
#include "lib/claudeagent/skills.h"

#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/claudeagent/errors.h"

namespace velnor::claudeagent {
namespace {

// Gives each test a fresh temporary directory. It is held in an optional because it is created in
// SetUp, after the fixture has been constructed.
class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("velnor-claude-skills-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
  }
  // Writes root/name/SKILL.md and returns the skill's directory, from which tests build expected
  // paths. Inside the fixture this name hides the Skill type, so the type has to be written
  // claudeagent::Skill.
  std::string Skill(std::string_view root, std::string_view name, std::string_view text) {
    const std::string d = dir_->path() + "/" + std::string(root) + "/" + std::string(name);
    EXPECT_TRUE(base::MkdirAll(d));
    EXPECT_TRUE(base::WriteFile(d + "/SKILL.md", text));
    return d;
  }
  std::optional<base::TempDir> dir_;
};

TEST_F(SkillsTest, LoadsBothScopesAndSkipsWhatFails) {
  // Has text before the first marker and an unknown key, "other"; neither may stop the skill from
  // loading.
  const std::string good =
      "intro\n---\nname: review\ndescription: Reviews code\nallowed-tools:\n  - Read\n  - "
      "Grep\nother: 1\n---\n\nDo it.\n";
  const std::string review = Skill("user", "review", good);
  // Three neighbours of SKILL.md: a file and a directory that count as support files, and a dot
  // file that does not.
  ASSERT_TRUE(base::WriteFile(review + "/reference.md", "x"));
  ASSERT_TRUE(base::MkdirAll(review + "/scripts"));
  ASSERT_TRUE(base::WriteFile(review + "/.notes", "x"));
  // Three entries that must vanish without failing Load: one without markers, one with a blank
  // description, and a plain file that is well-formed but not inside a skill directory.
  Skill("user", "broken", "no markers at all");
  Skill("user", "blank", "---\nname: blank\ndescription: '   '\n---\n");
  ASSERT_TRUE(
      base::WriteFile(dir_->path() + "/user/plain-file.md", "---\nname: x\ndescription: y\n---\n"));
  Skill("project", "deploy", "---\nname: deploy\ndescription: Deploys\n---\nsteps");
  SkillLoader loader(dir_->path() + "/user", dir_->path() + "/project");
  std::vector<claudeagent::Skill> skills = loader.Load();
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].name, "review");
  EXPECT_EQ(skills[0].scope, "user");
  EXPECT_EQ(skills[0].allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
  // The content is the entire text, including the intro and the front matter.
  EXPECT_EQ(skills[0].content, good);
  EXPECT_EQ(skills[0].path, review + "/SKILL.md");
  // The comparison is ordered, so reference.md has to be listed before scripts.
  EXPECT_EQ(skills[0].support_files, (std::vector<std::string>{"reference.md", "scripts"}));
  EXPECT_EQ(skills[1].name, "deploy");
  EXPECT_EQ(skills[1].scope, "project");
  EXPECT_TRUE(skills[1].allowed_tools.empty());

  // Neither directory exists; Load treats the two not-found errors as no skills.
  EXPECT_TRUE(SkillLoader(dir_->path() + "/none", dir_->path() + "/nothing").Load().empty());
}

TEST_F(SkillsTest, LoadFromPathErrors) {
  // LoadFromPath does not use the loader's own directories; passing non-empty ones merely avoids
  // the defaults.
  SkillLoader loader(dir_->path(), dir_->path());
  const std::string broken = Skill("s", "broken", "no markers at all");
  auto r = loader.LoadFromPath(broken, "user");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to parse SKILL.md at " + broken +
                "/SKILL.md: invalid SKILL.md format: missing frontmatter delimiters");
  // The quoted blanks pass the parser and fail only in validation, hence the "invalid" prefix
  // instead of "failed to parse".
  const std::string blank = Skill("s", "blank", "---\nname: n\ndescription: \"  \"\n---\n");
  r = loader.LoadFromPath(blank, "user");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "invalid SKILL.md at " + blank +
                "/SKILL.md: skill validation failed for description: description is "
                "required (critical for Skill discovery)");
  // The typed error must still be found beneath the wrapping that added the path.
  const SkillInvalidError* inv = base::As<SkillInvalidError>(r.error());
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(inv->field(), "description");
  const std::string noname = Skill("s", "noname", "---\ndescription: d\n---\n");
  r = loader.LoadFromPath(noname, "user");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("skill validation failed for name: name is required"),
            std::string::npos);
  // A single tool written as a scalar is refused: allowed-tools has to be a list.
  const std::string wrong =
      Skill("s", "wrong", "---\nname: n\ndescription: d\nallowed-tools: Read\n---\n");
  r = loader.LoadFromPath(wrong, "user");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to parse SKILL.md at " + wrong +
                                              "/SKILL.md: failed to parse YAML frontmatter: "))
      << r.error().Message();
  // The directory itself is absent, so the very first step, reading SKILL.md, fails.
  r = loader.LoadFromPath(dir_->path() + "/missing", "user");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to read SKILL.md at "))
      << r.error().Message();
}

TEST(SkillFrontMatterTest, FirstTwoMarkersWhereverTheyStand) {
  // A "---" inside a value ends the front matter there.
  auto m = ParseSkillMd("---\nname: a---b\ndescription: d\n---\n");
  ASSERT_TRUE(m) << m.error().Message();
  // The YAML ends before "---b", so the description line is never seen. ParseSkillMd still
  // succeeds, because blank fields are left to ValidateSkillMetadata.
  EXPECT_EQ(m->name, "a");
  EXPECT_EQ(m->description, "");
  // Unquoted 12 is kept as the text "12" and not refused as a number. The closing marker needs no
  // newline after it.
  auto n = ParseSkillMd("---\nname: 12\ndescription: yes\n---");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "12");
  // The first text lacks a second marker; the second has both, but its YAML is malformed and takes
  // the exception path.
  EXPECT_FALSE(ParseSkillMd("---\nname: x\n"));
  EXPECT_FALSE(ParseSkillMd("---\n: : [\n---\n"));
}

}  // namespace
}  // namespace velnor::claudeagent
