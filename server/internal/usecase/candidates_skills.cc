// Skill candidates: the skill directories of each agent in the user's home and in the root,
// Claude marketplace plugins and the active versions of Codex's cached plugins, read from the
// disk on every request.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/usecase/candidates.h"

namespace velnor::usecase {
namespace {

namespace paths = base::paths;

constexpr std::string_view kSkillFile = "SKILL.md";

// base joined with the rest; nothing when base is unknown, so that a missing home directory
// never turns into a path relative to the working directory.
void AddUnder(std::vector<std::string>& out, std::string_view base,
              std::initializer_list<std::string_view> rest) {
  // The test trims but the stored path does not: a base of only spaces adds nothing, while any
  // other base is joined exactly as given.
  if (base::TrimSpace(base).empty()) return;
  std::vector<std::string> parts{std::string(base)};
  for (std::string_view r : rest) parts.emplace_back(r);
  out.push_back(paths::JoinList(parts));
}

// A directory, or a link that leads to one.
bool IsSkillDirectoryEntry(const std::string& parent, const base::FileInfo& e) {
  if (e.is_dir) return true;
  if (!e.is_symlink) return false;
  // A link whose target cannot be examined counts as no directory, so a dangling link is skipped
  // rather than failing the scan.
  auto target = base::Stat(paths::Join({parent, e.name}));
  return target && target->is_dir;
}

// This also hides ".system" when its parent is scanned, which is why SkillScanDirs lists that
// directory on its own.
bool HiddenOrEmpty(std::string_view name) { return name.empty() || name.starts_with('.'); }

bool SkillFileExists(const std::string& dir) {
  auto info = base::Stat(paths::Join({dir, kSkillFile}));
  return info && !info->is_dir;
}

// Admits only ASCII letters, digits and "._-+": "1.2.0+build-3" passes, "1.0 beta" fails on the
// space.
bool QualifiesAsVersion(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
}

// "1.2.3" qualifies; "v1.2" and "1.2-rc1" do not and are compared byte-wise instead.
bool DottedNumber(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Two runs of digits as numbers, of any length.
int CompareDigits(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer run is the larger number: "010" against "9" becomes "10"
  // against "9" and gives 1. Nothing is converted to an integer, so long runs cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // At equal length, byte order of digits is numeric order.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The subdirectories of dir (links not followed) whose names do not begin with "."; none when
// it cannot be read.
std::vector<std::string> VisibleSubdirs(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (!entries) return out;
  for (const base::FileInfo& e : *entries) {
    if (e.is_dir && !HiddenOrEmpty(e.name)) out.push_back(paths::Join({dir, e.name}));
  }
  return out;
}

// Walks cache/<directory>/<plugin>/<version>/skills and adds one path per plugin, that of its
// active version. The path is not checked here; ReadSkillDir takes a missing one as empty.
void CodexPluginSkillScanDirs(std::vector<std::string>& out, std::string_view home) {
  if (base::TrimSpace(home).empty()) return;
  for (const std::string& pdir :
       VisibleSubdirs(paths::Join({home, ".codex", "plugins", "cache"}))) {
    auto entries = base::ReadDir(pdir);
    if (!entries) continue;
    for (const base::FileInfo& q : *entries) {
      // Links are followed at this level, unlike the level above, which VisibleSubdirs limits to
      // real directories.
      if (HiddenOrEmpty(q.name) || !IsSkillDirectoryEntry(pdir, q)) continue;
      const std::string qdir = paths::Join({pdir, q.name});
      if (std::optional<std::string> v = ActiveCodexPluginVersion(qdir)) {
        out.push_back(paths::Join({qdir, *v, "skills"}));
      }
    }
  }
}

void ClaudeMarketplaceSkillScanDirs(std::vector<std::string>& out, std::string_view home) {
  // Without this guard an empty home would make the path below relative to the working directory.
  if (base::TrimSpace(home).empty()) return;
  for (const std::string& m :
       VisibleSubdirs(paths::Join({home, ".claude", "plugins", "marketplaces"}))) {
    out.push_back(paths::Join({m, "skills"}));
  }
}

// The entries of a directory that may hold skills; a missing directory holds none.
base::Result<std::vector<base::FileInfo>> ReadSkillDir(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) {
    // SkillScanDirs lists directories without checking that they exist, so absence is normal here.
    // Any other error is passed up and ends the whole search.
    if (base::IsNotExist(entries.error())) return std::vector<base::FileInfo>{};
    return base::Unexpected(entries.error());
  }
  return std::move(*entries);
}

// Handles a directory that has no SKILL.md of its own: its subdirectories become skills named
// "ns:name". It goes no deeper, so a subdirectory without a SKILL.md is dropped.
base::Status DiscoverNamespacedSkills(const base::Context& ctx, const std::string& ns,
                                      const std::string& dir, const std::string& query,
                                      std::vector<CandidateItem>& out) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<base::FileInfo> entries, ReadSkillDir(dir));
  const bool ns_matches = MatchesCandidateName(ns, query);
  for (const base::FileInfo& e : entries) {
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    if (HiddenOrEmpty(e.name) || !IsSkillDirectoryEntry(dir, e)) continue;
    std::string combined = ns + ":" + e.name;
    // A matching namespace lets all its skills through. A query that spans the colon, such as
    // "ools:li" for "tools:lint", is found only in the combined name.
    if (!ns_matches && !MatchesCandidateName(combined, query) &&
        !MatchesCandidateName(e.name, query)) {
      continue;
    }
    const std::string skill_dir = paths::Join({dir, e.name});
    // Looked up after the name test, so entries that do not match cost no access to their
    // SKILL.md.
    if (!SkillFileExists(skill_dir)) continue;
    out.push_back({std::string(kCandidateSkill), std::move(combined),
                   ReadSkillDescription(paths::Join({skill_dir, kSkillFile}))});
  }
  return {};
}

// Sorts each entry of one scan directory into a skill, when it holds a SKILL.md, or a namespace
// searched one level down. Matches are appended to out unsorted and with duplicates; Search deals
// with both.
base::Status DiscoverSkills(const base::Context& ctx, const std::string& dir,
                            const std::string& query, std::vector<CandidateItem>& out) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<base::FileInfo> entries, ReadSkillDir(dir));
  for (const base::FileInfo& e : entries) {
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    if (HiddenOrEmpty(e.name) || !IsSkillDirectoryEntry(dir, e)) continue;
    const std::string entry_dir = paths::Join({dir, e.name});
    if (SkillFileExists(entry_dir)) {
      if (MatchesCandidateName(e.name, query)) {
        out.push_back({std::string(kCandidateSkill), e.name,
                       ReadSkillDescription(paths::Join({entry_dir, kSkillFile}))});
      }
      // Reached also when the name did not match: a directory with its own SKILL.md is never
      // searched as a namespace.
      continue;
    }
    // Called whether or not the namespace matches the query, since a skill inside it still may.
    VELNOR_RETURN_IF_ERROR(DiscoverNamespacedSkills(ctx, e.name, entry_dir, query, out));
  }
  return {};
}

}  // namespace

// The order decides which duplicate survives, because Search keeps the first skill of a name: home
// directories come before those of the root, and plugin directories last. The agent name is
// matched without regard to case or outer spaces.
std::vector<std::string> SkillScanDirs(std::string_view agent_name, std::string_view home,
                                       std::string_view root) {
  const std::string agent = base::Trimmed(base::ToLower(agent_name));
  std::vector<std::string> out;
  if (agent == "codex") {
    AddUnder(out, home, {".codex", "skills"});
    AddUnder(out, home, {".codex", "skills", ".system"});
    AddUnder(out, home, {".agents", "skills"});
    AddUnder(out, root, {".agents", "skills"});
    AddUnder(out, root, {".codex", "skills"});
    CodexPluginSkillScanDirs(out, home);
  } else if (agent == "claude") {
    AddUnder(out, home, {".claude", "skills"});
    AddUnder(out, home, {".agents", "skills"});
    AddUnder(out, root, {".claude", "skills"});
    ClaudeMarketplaceSkillScanDirs(out, home);
  } else if (agent == "gemini") {
    AddUnder(out, home, {".gemini", "skills"});
    AddUnder(out, home, {".agents", "skills"});
    AddUnder(out, root, {".gemini", "skills"});
  } else {
    AddUnder(out, home, {".agents", "skills"});
  }
  return out;
}

std::optional<std::string> ActiveCodexPluginVersion(const std::string& plugin_dir) {
  auto entries = base::ReadDir(plugin_dir);
  if (!entries) return std::nullopt;
  std::optional<std::string> best;
  for (const base::FileInfo& e : *entries) {
    if (!QualifiesAsVersion(e.name) || !IsSkillDirectoryEntry(plugin_dir, e)) continue;
    // Ends the loop at once, so "local" wins wherever it stands in the listing.
    if (e.name == "local") return e.name;
    // The strict comparison keeps the earlier entry on a tie, as between "1.0" and "1.0.0".
    if (!best || CompareCodexPluginVersions(e.name, *best) > 0) best = e.name;
  }
  return best;
}

// Segments compare as numbers, so "1.10.0" beats "1.9.0": 1 equals 1, then 10 exceeds 9. Byte
// order would choose the other.
int CompareCodexPluginVersions(std::string_view a, std::string_view b) {
  if (DottedNumber(a) && DottedNumber(b)) {
    std::vector<std::string> as = base::Split(a, ".");
    std::vector<std::string> bs = base::Split(b, ".");
    const size_t n = std::max(as.size(), bs.size());
    for (size_t i = 0; i < n; ++i) {
      // A missing segment is empty, which CompareDigits treats as zero: "1.2" equals "1.2.0".
      std::string_view x = i < as.size() ? std::string_view(as[i]) : std::string_view();
      std::string_view y = i < bs.size() ? std::string_view(bs[i]) : std::string_view();
      if (int c = CompareDigits(x, y); c != 0) return c;
    }
    return 0;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string ReadSkillDescription(const std::string& skill_file) {
  auto text = base::ReadFile(skill_file);
  if (!text || !text->starts_with("---\n")) return "";
  std::string_view rest = std::string_view(*text).substr(4);
  // The closing marker must start a line. For "---\ndescription: b\n---\ntext" the YAML parsed
  // below is "description: b".
  const size_t end = rest.find("\n---");
  if (end == std::string_view::npos) return "";
  try {
    YAML::Node root = YAML::Load(std::string(rest.substr(0, end)));
    if (!root || root.IsNull()) return "";
    if (!root.IsMap()) return "";
    YAML::Node d = root["description"];
    // A list or map under the key yields no description.
    if (!d || d.IsNull() || !d.IsScalar()) return "";
    return base::Trimmed(d.as<std::string>());
  } catch (const YAML::Exception&) {
    // Malformed YAML costs only the description; the skill is still offered.
    return "";
  }
}

base::Result<std::vector<CandidateItem>> SkillCandidateProvider::Search(const base::Context& ctx,
                                                                        const fs::RootInfo& root,
                                                                        const std::string& agent,
                                                                        const std::string& query) {
  // MatchesCandidateName lower-cases the name but not the query, so the query is folded once here.
  const std::string q = base::Trimmed(base::ToLower(query));
  // A root without a directory becomes "", for which AddUnder adds nothing; the home skills are
  // still searched.
  const std::string root_dir = root.RootDir().value_or("");
  std::vector<CandidateItem> out;
  std::set<std::string> seen;
  for (const std::string& dir : SkillScanDirs(agent, home_dir_, root_dir)) {
    std::vector<CandidateItem> found;
    VELNOR_RETURN_IF_ERROR(DiscoverSkills(ctx, dir, q, found));
    for (CandidateItem& it : found) {
      std::string key = NormalizeCandidateName(it.name);
      // Names are compared in normalised form across all directories: after "Lint" from the home,
      // "lint" from the root is dropped along with its description.
      if (key.empty() || !seen.insert(std::move(key)).second) continue;
      out.push_back(std::move(it));
    }
  }
  // The cut comes after every directory is read, so a better match in a later one can still
  // displace earlier finds.
  return SortAndLimitCandidateItems(std::move(out), q);
}

}  // namespace velnor::usecase
