/*
 * Finds Claude skills on disk and turns their SKILL.md files into Skill records. Load walks the
 * user directory and then the project directory through LoadSkillsDirectory, which hands
 * subdirectories to LoadFromPath; that reads the file, parses its front matter with ParseSkillMd
 * and checks the result with ValidateSkillMetadata. Errors travel as Results up to
 * LoadSkillsDirectory, which drops a failing skill, and to Load, which drops a failing directory.
 * The loader's only state is its two paths, settled in the constructor, so loading again rereads
 * the disk.
 */
#include "lib/claudeagent/skills.h"

#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/claudeagent/errors.h"
#include "lib/platform/dirs.h"

namespace velnor::claudeagent {
namespace {

// Returns "" when getcwd fails, which includes a path that does not fit in 4096 bytes with its
// terminator; the constructor then leaves the project directory unset.
std::string CurrentDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  // Cuts the buffer at the terminator. Otherwise the string would stay 4096 bytes long and path
  // parts joined to it would land behind the NUL padding.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// A YAML value as a text, the way a YAML decoder reads a scalar into a string field.
base::Status ScalarInto(const YAML::Node& node, std::string_view key, std::string* out) {
  // A missing or null value is a success that leaves *out as it was. A missing name is therefore
  // reported by ValidateSkillMetadata and not as a YAML error.
  if (!node || node.IsNull()) return {};
  if (!node.IsScalar()) {
    return base::Unexpected(base::Errorf("yaml: cannot unmarshal %s into field %s of type string",
                                         node.IsSequence() ? "!!seq" : "!!map", key));
  }
  *out = node.Scalar();
  return {};
}

}  // namespace

// The working directory is looked up once, here, so a later chdir does not move a defaulted
// project directory.
SkillLoader::SkillLoader(std::string user_skills_dir, std::string project_skills_dir)
    : user_dir_(std::move(user_skills_dir)), project_dir_(std::move(project_skills_dir)) {
  if (user_dir_.empty()) {
    if (auto home = platform::HomeDir(); home && !home->empty()) {
      user_dir_ = base::paths::Join({*home, ".claude", "skills"});
    }
  }
  if (project_dir_.empty()) {
    if (std::string cwd = CurrentDir(); !cwd.empty()) {
      project_dir_ = base::paths::Join({cwd, ".claude", "skills"});
    }
  }
}

// Skills of the same name in both scopes are both returned, the user's first; nothing is merged or
// overridden here.
std::vector<Skill> SkillLoader::Load() const {
  std::vector<Skill> out;
  // The pair type is spelled out so that dir refers to the member string instead of a copy of it.
  for (auto [dir, scope] : {std::pair<const std::string&, const char*>(user_dir_, "user"),
                            std::pair<const std::string&, const char*>(project_dir_, "project")}) {
    if (dir.empty()) continue;
    auto skills = LoadSkillsDirectory(*this, dir, scope);
    // An unreadable or absent directory must not hide the skills of the other one.
    if (!skills) continue;
    for (auto& s : *skills) out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<Skill>> LoadSkillsDirectory(const SkillLoader& loader,
                                                     std::string_view dir, std::string_view scope) {
  // Only not-found is returned unwrapped, so callers can still test for it directly. Any other
  // Stat failure falls through to ReadDir, whose error gets the directory name added.
  auto info = base::Stat(dir);
  if (!info && base::IsNotExist(info.error())) return base::Unexpected(info.error());
  auto entries = base::ReadDir(dir);
  if (!entries) {
    return base::Unexpected(
        base::Errorf("failed to read Skills directory %s: %w", dir, entries.error()));
  }
  std::vector<Skill> out;
  for (const base::FileInfo& e : *entries) {
    if (!e.is_dir) continue;
    auto skill = loader.LoadFromPath(base::paths::Join({dir, e.name}), scope);
    // A skill that fails to load is skipped and its error is lost; call LoadFromPath directly to
    // learn the reason.
    if (skill) out.push_back(std::move(*skill));
  }
  return out;
}

// Reading, parsing and validating fail with different prefixes, and %w keeps the cause reachable
// through base::As. The scope is stored as given, without a check.
base::Result<Skill> SkillLoader::LoadFromPath(std::string_view skill_dir,
                                              std::string_view scope) const {
  const std::string file = base::paths::Join({skill_dir, "SKILL.md"});
  auto text = base::ReadFile(file);
  if (!text)
    return base::Unexpected(base::Errorf("failed to read SKILL.md at %s: %w", file, text.error()));
  auto meta = ParseSkillMd(*text);
  if (!meta)
    return base::Unexpected(base::Errorf("failed to parse SKILL.md at %s: %w", file, meta.error()));
  if (base::Status st = ValidateSkillMetadata(*meta); !st) {
    return base::Unexpected(base::Errorf("invalid SKILL.md at %s: %w", file, st.error()));
  }
  Skill s;
  s.name = meta->name;
  s.description = meta->description;
  s.allowed_tools = meta->allowed_tools;
  // Moves the text out, so it has to come after parsing; the metadata holds its own strings and is
  // unaffected.
  s.content = std::move(*text);
  s.path = file;
  s.scope = std::string(scope);
  // The listing is optional: if it fails, the skill is still returned with no support files.
  if (auto entries = base::ReadDir(skill_dir)) {
    for (const base::FileInfo& e : *entries) {
      if (e.name == "SKILL.md" || e.name.starts_with(".")) continue;
      s.support_files.push_back(e.name);
    }
  }
  return s;
}

// Markers are searched anywhere, not just at line starts, and text before the first one is
// ignored. For "---\nname: a---b" they are found at 0 and 11, so the YAML is the 8 characters
// "\nname: a".
base::Result<SkillMetadata> ParseSkillMd(std::string_view text) {
  const size_t first = text.find("---");
  // The npos case is passed on by hand because npos + 3 would wrap round to 2. Starting 3 further
  // on keeps "----" from counting as two overlapping markers.
  const size_t second = first == std::string_view::npos ? first : text.find("---", first + 3);
  if (second == std::string_view::npos) {
    return base::Unexpected(
        base::NewError("invalid SKILL.md format: missing frontmatter delimiters"));
  }
  const std::string front(text.substr(first + 3, second - first - 3));
  SkillMetadata m;
  // yaml-cpp reports syntax errors by throwing; the catch below turns them into error results.
  try {
    YAML::Node root = YAML::Load(front);
    // Empty front matter is not an error here: it yields blank metadata, which
    // ValidateSkillMetadata then rejects.
    if (root && !root.IsNull()) {
      if (!root.IsMap()) {
        return base::Unexpected(
            base::NewError("failed to parse YAML frontmatter: yaml: cannot unmarshal front matter "
                           "that is not a mapping"));
      }
      auto wrap = [](const base::Error& e) {
        return base::Unexpected(base::Errorf("failed to parse YAML frontmatter: %w", e));
      };
      if (auto st = ScalarInto(root["name"], "name", &m.name); !st) return wrap(st.error());
      if (auto st = ScalarInto(root["description"], "description", &m.description); !st) {
        return wrap(st.error());
      }
      YAML::Node tools = root["allowed-tools"];
      if (tools && !tools.IsNull()) {
        if (!tools.IsSequence()) {
          return wrap(base::NewError(
              "yaml: cannot unmarshal a non-list into field allowed-tools of type []string"));
        }
        // A null list item becomes an empty string, since ScalarInto leaves item untouched.
        for (const YAML::Node& t : tools) {
          std::string item;
          if (auto st = ScalarInto(t, "allowed-tools", &item); !st) return wrap(st.error());
          m.allowed_tools.push_back(std::move(item));
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return base::Unexpected(base::Errorf("failed to parse YAML frontmatter: %s", e.what()));
  }
  return m;
}

base::Status ValidateSkillMetadata(const SkillMetadata& m) {
  // Trimming serves the test only; the name keeps its surrounding spaces in the Skill.
  if (base::TrimSpace(m.name).empty()) {
    return base::Unexpected(SkillInvalid("name", "name is required"));
  }
  if (base::TrimSpace(m.description).empty()) {
    return base::Unexpected(
        SkillInvalid("description", "description is required (critical for Skill discovery)"));
  }
  return {};
}

}  // namespace velnor::claudeagent
