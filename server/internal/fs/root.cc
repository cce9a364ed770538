/*
 * Applies a root's path rules to text; apart from StatRoot, the functions here work without
 * looking at the disk. A path from a client goes through NormalizePath, which drops a line anchor,
 * decides which form the path has and reduces it to a root-relative one. ResolvePath starts from
 * that result and joins it back to the root or, for a home location, to the metadata directory.
 * Containment is judged by computing a relative path and refusing one that climbs. The methods
 * only read the record, so they need no order of calls, but home_dir must be set before a home
 * location has a directory.
 */
#include "server/internal/fs/root.h"

#include <boost/json.hpp>

#include <cctype>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/fs/root_internal.h"

namespace velnor::fs {

namespace paths = base::paths;
using base::Result;
using base::Status;
using base::Unexpected;

const base::Error kErrRootRequired = base::NewError("root required");
const base::Error kErrPathRequired = base::NewError("path required");
const base::Error kErrPathOutsideRoot = base::NewError("path outside root");
const base::Error kErrAbsolutePathNotAllowed = base::NewError("absolute path not allowed");
const base::Error kErrPathOutsideMetaDir = base::NewError("path outside metadata directory");
const base::Error kErrManagedDirRequired = base::NewError("managed dir required");
const base::Error kErrRootNotDirectory = base::NewError("root is not a directory");
const base::Error kErrInvalidRootID = base::NewError("invalid root id");
const base::Error kErrInvalidMetaLocation = base::NewError("invalid metadata location");
const base::Error kErrHomeDirRequired = base::NewError("home directory required");

namespace {

// True for a relative path that climbs out of its base.
bool ClimbsOut(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// Consumes `lead` followed by one or more digits from the front of s.
bool ConsumeNumber(std::string_view& s, std::string_view lead) {
  if (!s.starts_with(lead)) return false;
  size_t end = lead.size();
  while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
  // A failure leaves s untouched, so IsLineAnchor can try "-L" and then "-" on the same text. For
  // "-30" the first try fails and the second takes it all.
  if (end == lead.size()) return false;
  s.remove_prefix(end);
  return true;
}

// The anchors agents' tools write after a path: "L<n>", "L<n>-L<m>", "L<n>-<m>", "L<n>C<m>" and
// "L<n>C<m>-L<k>C<j>".
bool IsLineAnchor(std::string_view a) {
  if (!ConsumeNumber(a, "L")) return false;
  if (a.empty()) return true;
  if (ConsumeNumber(a, "C")) {
    // A range that starts with a column must end with one: "L1C2-L3" fails for want of the second
    // "C".
    return a.empty() || (ConsumeNumber(a, "-L") && ConsumeNumber(a, "C") && a.empty());
  }
  return (ConsumeNumber(a, "-L") || ConsumeNumber(a, "-")) && a.empty();
}

}  // namespace

std::mutex& MetaFileLock(std::string_view path) { return base::PathLock(path); }

std::string_view StripLineAnchor(std::string_view path) {
  // Only the last "#" can start an anchor, so "notes#1.md#L2" loses "#L2" and keeps "notes#1.md".
  // The result is a view into the caller's text and must not outlive it.
  size_t hash = path.rfind('#');
  if (hash == std::string_view::npos) return path;
  if (!IsLineAnchor(path.substr(hash + 1))) return path;
  return path.substr(0, hash);
}

bool ValidRootID(std::string_view id) {
  std::string_view t = base::TrimSpace(id);
  if (t.empty() || t == "." || t == ".." || base::HoldsNul(t)) return false;
  if (paths::Base(t) != t) return false;
  // On POSIX a backslash is an ordinary name character, so "a\b" is its own base name and needs
  // this separate check.
  return t.find('/') == std::string_view::npos && t.find('\\') == std::string_view::npos;
}

Result<std::string> HomeMetaDir(std::string_view home_dir, std::string_view id) {
  if (!ValidRootID(id)) return Unexpected(kErrInvalidRootID);
  if (home_dir.empty() || base::HoldsNul(home_dir)) return Unexpected(kErrHomeDirRequired);
  return paths::Join({home_dir, kMetaDirName, id});
}

bool IsMetaLogicalPath(std::string_view path) {
  std::string p = paths::ToSlash(paths::Clean(path));
  // The added "/" makes the match end at a whole element, which keeps ".velnorx" out. Cleaning
  // first lets "./.velnor/a" match.
  return p == kMetaDirName || p.starts_with(std::string(kMetaDirName) + "/");
}

RootInfo NewRootInfo(std::string_view id, std::string_view name, std::string_view root_path) {
  RootInfo r;
  // The id is settled before the name, which falls back to it. For "/work/app/" both become "app",
  // while root_path keeps the text as given and is cleaned by RootDir on each use.
  r.id = id.empty() ? paths::Base(root_path) : std::string(id);
  r.name = name.empty() ? r.id : std::string(name);
  r.root_path = std::string(root_path);
  return r;
}

Result<std::string> RootInfo::RootDir() const {
  if (root_path.empty() || base::HoldsNul(root_path)) return Unexpected(kErrRootRequired);
  return paths::Clean(root_path);
}

std::string RootInfo::EffectiveMetaLocation() const {
  // Unknown text such as "Home" counts as "project" here, whereas NormalizeMetaLocation refuses
  // it.
  if (base::TrimSpace(meta_location) == kMetaLocationHome) return std::string(kMetaLocationHome);
  return std::string(kMetaLocationProject);
}

Result<std::string> RootInfo::NormalizePath(std::string_view path) const {
  if (path.empty()) return Unexpected(kErrPathRequired);
  VELNOR_ASSIGN_OR_RETURN(std::string root, RootDir());
  if (base::HoldsNul(path)) return Unexpected(kErrPathOutsideRoot);
  // Only a line anchor is dropped: any other "#" belongs to the name ("notes#1.md").
  std::string_view stripped = StripLineAnchor(path);
  // Text that is all anchor, such as "#L3", names nothing and fails like an empty path.
  if (stripped.empty()) return Unexpected(kErrPathRequired);
  std::string candidate = paths::Clean(stripped);

  if (paths::IsAbs(candidate)) {
    // This comes before the root check because a home metadata directory can lie outside the root
    // and would be refused there. With the directory /home/u/.velnor/app,
    // "/home/u/.velnor/app/sessions/k.jsonl" gives "sessions/k.jsonl" and then
    // ".velnor/sessions/k.jsonl".
    if (EffectiveMetaLocation() == kMetaLocationHome) {
      std::string meta = MetaDir();
      if (!meta.empty()) {
        auto rel = paths::Rel(meta, candidate);
        if (rel && !ClimbsOut(*rel)) {
          return paths::ToSlash(paths::Join({kMetaDirName, *rel}));
        }
      }
    }
    return RelativeFromAbsolute(candidate);
  }

  // A root path whose leading separator was lost ("work/app/src/x" for the root /work/app).
  std::string root_slash = paths::ToSlash(root);
  if (root_slash.starts_with('/')) root_slash.erase(0, 1);
  std::string cand_slash = paths::ToSlash(candidate);
  // The root "/" leaves nothing to compare, so its relative paths go on to ResolveRelativePath.
  // The "/" added to the prefix keeps "work/application/x" from matching /work/app.
  if (!root_slash.empty() &&
      (cand_slash == root_slash || cand_slash.starts_with(root_slash + "/"))) {
    return RelativeFromAbsolute(std::string(1, paths::kSeparator) + candidate);
  }

  // Going to an absolute path and back applies the containment check and yields the "/" form.
  VELNOR_ASSIGN_OR_RETURN(std::string abs, ResolveRelativePath(candidate));
  return RelativeFromAbsolute(abs);
}

Result<std::string> RootInfo::ResolveRelativePath(std::string_view rel) const {
  if (rel.empty()) rel = ".";
  if (base::HoldsNul(rel)) return Unexpected(kErrPathOutsideRoot);
  // This check precedes RootDir, so an absolute path gets its own error even from a record without
  // a root.
  if (paths::IsAbs(rel)) return Unexpected(kErrAbsolutePathNotAllowed);
  VELNOR_ASSIGN_OR_RETURN(std::string root, RootDir());
  std::string joined = paths::Join({root, rel});
  // Join has already folded the ".." away, so climbing shows only by comparison: "../x" under
  // /work/app joins to /work/x, which is "../x" from the root.
  auto back = paths::Rel(root, joined);
  if (!back || ClimbsOut(*back)) return Unexpected(kErrPathOutsideRoot);
  return joined;
}

Status RootInfo::ValidateRelativePath(std::string_view rel) const {
  auto r = ResolveRelativePath(rel);
  if (!r) return Unexpected(r.error());
  return {};
}

Result<std::string> RootInfo::RelativeFromAbsolute(std::string_view abs) const {
  VELNOR_ASSIGN_OR_RETURN(std::string root, RootDir());
  if (base::HoldsNul(abs)) return Unexpected(kErrPathOutsideRoot);
  auto rel = paths::Rel(root, abs);
  if (!rel || ClimbsOut(*rel)) return Unexpected(kErrPathOutsideRoot);
  return paths::ToSlash(*rel);
}

Result<std::string> RootInfo::ResolvePath(std::string_view path) const {
  VELNOR_ASSIGN_OR_RETURN(std::string norm, NormalizePath(path));
  if (EffectiveMetaLocation() == kMetaLocationHome && IsMetaLogicalPath(norm)) {
    std::string rest = paths::ToSlash(paths::Clean(norm)).substr(kMetaDirName.size());
    // ".velnor/sessions/k.jsonl" leaves "/sessions/k.jsonl" once the prefix is cut, and
    // ResolveMetaPath would refuse that as absolute. Plain ".velnor" leaves an empty text, which
    // means the metadata directory itself.
    if (rest.starts_with('/')) rest.erase(0, 1);
    return ResolveMetaPath(paths::FromSlash(rest));
  }
  return ResolveRelativePath(norm);
}

Result<base::FileInfo> RootInfo::StatRoot() const {
  VELNOR_ASSIGN_OR_RETURN(std::string root, RootDir());
  auto info = base::Stat(root);
  if (!info) return Unexpected(apperr::Wrap("stat", root, info.error()));
  if (!info->is_dir) return Unexpected(kErrRootNotDirectory);
  return *info;
}

std::string RootInfo::MetaDir() const {
  if (EffectiveMetaLocation() == kMetaLocationHome) {
    // The reason for a failure is dropped. NormalizePath takes the empty result as no home
    // directory to match, and ResolveMetaPath turns it into "managed dir required".
    auto dir = HomeMetaDir(home_dir, id);
    return dir ? *dir : std::string();
  }
  auto root = RootDir();
  if (!root) return "";
  return paths::Join({*root, kMetaDirName});
}

Result<std::string> RootInfo::ResolveMetaPath(std::string_view rel) const {
  std::string cleaned = paths::Clean(rel.empty() ? std::string_view(".") : rel);
  // The check runs on the cleaned text, so "a/../../b" is caught as "../b". It also precedes the
  // lookup of the directory, so a climbing path gets the same error whether or not there is one.
  if (paths::IsAbs(cleaned) || ClimbsOut(cleaned) || base::HoldsNul(cleaned)) {
    return Unexpected(kErrPathOutsideMetaDir);
  }
  std::string meta = MetaDir();
  if (meta.empty()) return Unexpected(kErrManagedDirRequired);
  return paths::Join({meta, cleaned});
}

Result<std::string> NormalizeMetaLocation(std::string_view location) {
  std::string_view t = base::TrimSpace(location);
  if (t.empty() || t == kMetaLocationProject) return std::string(kMetaLocationProject);
  if (t == kMetaLocationHome) return std::string(kMetaLocationHome);
  return Unexpected(kErrInvalidMetaLocation);
}

// ---- JSON ----

template <class V>
void Describe(V& v, RootInfo& r) {
  // The keys are written in this order. home_dir is left out, so a decoded record needs it set
  // again before a home location works.
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("root_path", r.root_path);
  v.OmitEmpty("meta_location", r.meta_location);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
}

VELNOR_JSON_WRITER(RootInfo);

Status FromJson(const boost::json::value& v, RootInfo* out) {
  return base::json::ReadWholeRecord(v, out, "fs.RootInfo");
}

}  // namespace velnor::fs
