// Skills of the user's and the project's skill directories: each a directory holding a
// SKILL.md whose YAML front matter names and describes the skill.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::claudeagent {

struct Skill {
  std::string name;
  std::string description;
  std::vector<std::string> allowed_tools;
  std::string content;                     // the whole SKILL.md, front matter included
  std::string path;                        // of SKILL.md
  std::string scope;                       // "user" or "project"
  std::vector<std::string> support_files;  // other entries of the skill directory, by name
};

struct SkillMetadata {
  std::string name;
  std::string description;
  std::vector<std::string> allowed_tools;  // "allowed-tools"
};

class SkillLoader {
 public:
  // Empty directories default to ~/.claude/skills and <current directory>/.claude/skills
  // (each left empty, and so not read, when its base cannot be found).
  SkillLoader(std::string user_skills_dir, std::string project_skills_dir);

  // The user's skills, then the project's; never fails: what cannot be read is left out.
  std::vector<Skill> Load() const;
  // One skill directory.
  base::Result<Skill> LoadFromPath(std::string_view skill_dir, std::string_view scope) const;

  const std::string& user_skills_dir() const { return user_dir_; }
  const std::string& project_skills_dir() const { return project_dir_; }

 private:
  std::string user_dir_, project_dir_;
};

// The skills of one skills directory (not-found error when it does not exist).
base::Result<std::vector<Skill>> LoadSkillsDirectory(const SkillLoader& loader,
                                                     std::string_view dir, std::string_view scope);
// The front matter of a SKILL.md text.
base::Result<SkillMetadata> ParseSkillMd(std::string_view text);
// SkillInvalidError for a blank name, then for a blank description.
base::Status ValidateSkillMetadata(const SkillMetadata& m);

}  // namespace velnor::claudeagent
