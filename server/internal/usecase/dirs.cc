// The managed-directory use cases: list, add (an existing directory or one made on the way),
// remove and rename roots; and the local directory browser that offers directories to add.
#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/dirs.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/fs/registry.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {
namespace {

namespace paths = base::paths;

// The directory under the user's home that bare names of new roots are made in.
constexpr std::string_view kManagedDirBase = "velnor";

// For errors that carry only a text for the user, with no fixed error value that a caller could
// compare with.
base::Error Plain(std::string_view text) { return base::NewError(std::string(text)); }

// A registry that offers no environment and an environment whose home is blank end in the same
// error. An error from the environment itself is passed on as it is.
base::Result<std::string> HomeDir(Registry* registry) {
  if (auto* src = Capability<EnvironmentSource>(registry)) {
    VELNOR_ASSIGN_OR_RETURN(std::string home, src->GetEnvironment().HomeDir());
    if (!base::TrimSpace(home).empty()) return home;
  }
  return base::Unexpected(fs::kErrHomeDirRequired);
}

// "." and "..", and names holding a separator, are no directory names of their own.
base::Status CheckDirName(std::string_view name) {
  // The name gets joined to a parent directory, where ".." would climb out of it and "a/b" would
  // reach a deeper level. The backslash is refused on all systems, not just where it separates
  // names.
  if (name == "." || name == "..") return base::Unexpected(Plain("invalid root name"));
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return base::Unexpected(Plain("root name must not contain path separators"));
  }
  return {};
}

// Wraps the failure with the operation and the path, so the caller learns which directory could
// not be made.
base::Status MkdirClassified(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return base::Unexpected(apperr::Wrap("mkdir", dir, st.error()));
  }
  return {};
}

// The cleaned directory of a root; its own text when it has none.
std::string CleanRootPath(const fs::RootInfo& r) { return paths::Clean(r.root_path); }

// Takes two kinds of input. An absolute path is used where it points; a bare name is made under
// the managed base, so with the home /home/u the name "notes" gives /home/u/velnor/notes. A
// relative path such as "work/notes" fails the name check. The directory is made here but not
// registered; that is left to the caller.
base::Result<std::string> CreateManagedDir(Registry* registry, std::string_view raw) {
  std::string path(base::TrimSpace(raw));
  if (path.empty()) return base::Unexpected(fs::kErrPathRequired);
  std::vector<fs::RootInfo> roots = registry->ListRoots();
  if (paths::IsAbs(path)) {
    std::string target = paths::Clean(path);
    for (const fs::RootInfo& r : roots) {
      // Both sides are cleaned, so "/srv/a/" and "/srv/x/../a" count as the same root as "/srv/a".
      if (CleanRootPath(r) == target) return base::Unexpected(Plain("root already exists"));
    }
    VELNOR_RETURN_IF_ERROR(MkdirClassified(target));
    return target;
  }
  VELNOR_RETURN_IF_ERROR(CheckDirName(path));
  VELNOR_ASSIGN_OR_RETURN(std::string home, HomeDir(registry));
  const std::string base_dir = paths::Join({home, kManagedDirBase});
  VELNOR_RETURN_IF_ERROR(MkdirClassified(base_dir));
  const std::string target = paths::Join({base_dir, path});
  for (const fs::RootInfo& r : roots) {
    // Tells two clashes apart. If a root has this name but lies elsewhere, the name is taken; if a
    // root already lies at the target, that root itself is there. The first test excludes the
    // target so that the second message is given for it.
    if (r.id == path && CleanRootPath(r) != target) {
      return base::Unexpected(Plain("root name already exists"));
    }
    if (CleanRootPath(r) == target) return base::Unexpected(Plain("root already exists"));
  }
  // A directory that is there but not yet managed is taken over as it is. Only "does not exist"
  // leads to making it; another stat error, such as a denied access, is reported and not mistaken
  // for absence.
  auto info = base::Stat(target);
  if (!info) {
    if (!base::IsNotExist(info.error())) {
      return base::Unexpected(apperr::Wrap("stat", target, info.error()));
    }
    VELNOR_RETURN_IF_ERROR(MkdirClassified(target));
  } else if (!info->is_dir) {
    return base::Unexpected(Plain("root path already exists and is not a directory"));
  }
  return target;
}

// With create the path may be a bare name and is checked by CreateManagedDir. Without it the
// directory must already exist and be named by an absolute path, since a relative one would depend
// on where the server was started.
base::Result<std::string> ResolveManagedDirPath(Registry* registry, const std::string& path,
                                                bool create) {
  if (create) return CreateManagedDir(registry, path);
  if (!paths::IsAbs(path)) return base::Unexpected(Plain("path must be absolute"));
  std::string dir = paths::Clean(path);
  auto info = base::Stat(dir);
  if (!info) return base::Unexpected(apperr::Wrap("stat", dir, info.error()));
  if (!info->is_dir) return base::Unexpected(Plain("path must be a directory"));
  return dir;
}

// A root's id is the last part of its path, so /a/app and /b/app would both claim "app", and the
// second is refused. If the id belongs to this same directory the answer is OK, which lets a
// directory be added again.
base::Status EnsureManagedDirNameAvailable(Registry* registry, const std::string& dir) {
  const std::string name = paths::Base(dir);
  for (const fs::RootInfo& r : registry->ListRoots()) {
    if (r.id != name) continue;
    if (SameManagedDirPath(r.root_path, dir)) return {};
    return base::Unexpected(
        base::Errorf("%w:\n\t%q is already managed at %s;\n\trename the directory before adding %s",
                     fs::kErrRootNameExists, name, r.root_path, dir));
  }
  return {};
}

// The local browser's key of a path: trimmed, cleaned, absolute where it can be made so, and
// lower-cased where the platform's names ignore letter case.
std::string NormalizeLocalDirPath(std::string_view p) {
  // The result serves only as a key to compare with and is not a path to show or open, as it may
  // have lost its letter case. A blank path gives an empty key, which callers must not store. If
  // no absolute form can be had, the cleaned text is the key.
  std::string_view t = base::TrimSpace(p);
  if (t.empty()) return "";
  std::string c = paths::Clean(t);
  auto abs = paths::Abs(c);
  std::string out = abs ? *abs : c;
  return paths::kCaseInsensitiveNames ? base::ToLower(out) : out;
}

}  // namespace

namespace internal {

// Bit 0 stands for A, bit 1 for B, up to bit 25 for Z; higher bits are ignored. A mask of 12 has
// bits 2 and 3 set and gives C: and D:, in that order.
std::vector<LocalDirItem> LocalDirVolumes(uint32_t drive_mask) {
  std::vector<LocalDirItem> out;
  for (int i = 0; i < 26; ++i) {
    if ((drive_mask & (1u << i)) == 0) continue;
    const std::string letter(1, static_cast<char>('A' + i));
    out.push_back({.name = letter + ":", .path = letter + ":\\"});
  }
  return out;
}

// Without a preferences store the metadata of a new project goes into the project itself.
std::string PreferredNewProjectMetaLocation(Registry* registry) {
  preferences::Store* prefs = registry->GetPreferences();
  return prefs != nullptr ? prefs->NewProjectMetaLocation() : std::string(fs::kMetaLocationProject);
}

// A registry without this capability is still usable, but it is then not told the location and the
// root is added by directory alone.
base::Result<fs::RootInfo> UpsertRootWithMetaLocation(Registry* registry, const std::string& dir,
                                                      const std::string& location) {
  if (auto* upserter = Capability<RootMetaLocationUpserter>(registry)) {
    return upserter->UpsertRootWithMetaLocation(dir, location);
  }
  return registry->UpsertRoot(dir);
}

// Works out where the root's metadata goes, makes that directory, and only then enters the root in
// the registry. A failure on the way therefore leaves no registered root without its metadata
// directory.
base::Result<fs::RootInfo> RegisterNewRoot(Registry* registry, const std::string& dir) {
  // The empty environment stands in when the registry has none. It is declared out here because
  // env may point to it until the function ends.
  config::Environment fallback("", "");
  const config::Environment* env = &fallback;
  if (auto* src = Capability<EnvironmentSource>(registry)) env = &src->GetEnvironment();
  VELNOR_ASSIGN_OR_RETURN(
      std::string location,
      fs::MetaLocationForNewRoot(*env, dir, PreferredNewProjectMetaLocation(registry)));

  // This root is a draft that serves to make the metadata directory. The one returned to the
  // caller is the registry's own.
  fs::RootInfo root = fs::NewRootInfo(paths::Base(dir), paths::Base(dir), dir);
  root.meta_location = location;
  // An unknown home is no error at this point; home_dir then just stays as NewRootInfo left it.
  if (auto home = env->HomeDir(); home) root.home_dir = *home;
  VELNOR_RETURN_IF_ERROR(root.EnsureMetaDir());
  return UpsertRootWithMetaLocation(registry, dir, location);
}

}  // namespace internal

base::Result<std::vector<fs::RootInfo>> Service::ListManagedDirs(const base::Context&) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  return registry_->ListRoots();
}

// The name check follows the path's resolution because it needs the final directory. It is needed
// with create too: for an absolute path CreateManagedDir compares directories but not ids.
base::Result<fs::RootInfo> Service::AddManagedDir(const base::Context&, const std::string& path,
                                                  bool create) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  if (path.empty()) return base::Unexpected(fs::kErrPathRequired);
  VELNOR_ASSIGN_OR_RETURN(std::string dir, ResolveManagedDirPath(registry_, path, create));
  VELNOR_RETURN_IF_ERROR(EnsureManagedDirNameAvailable(registry_, dir));
  return internal::RegisterNewRoot(registry_, dir);
}

// Asks the registry alone and does not look at the disk, so a root whose directory has gone can
// still be removed.
base::Result<fs::RootInfo> Service::RemoveManagedDir(const base::Context&,
                                                     const std::string& path) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  if (path.empty()) return base::Unexpected(fs::kErrPathRequired);
  if (!paths::IsAbs(path)) return base::Unexpected(Plain("path must be absolute"));
  return registry_->RemoveRoot(paths::Clean(path));
}

// Renames the directory and the registry entry together. All checks run before the first change;
// then the directory is moved, then the registry is updated, and if that fails the directory is
// moved back. The result carries the old id, so a caller can match it with what it held before.
base::Result<RenamedManagedDir> Service::RenameManagedDir(const base::Context&,
                                                          const std::string& raw_id,
                                                          const std::string& raw_name) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  std::string id(base::TrimSpace(raw_id)), name(base::TrimSpace(raw_name));
  if (id.empty()) return base::Unexpected(Plain("root id required"));
  if (name.empty()) return base::Unexpected(Plain("root name required"));
  VELNOR_RETURN_IF_ERROR(CheckDirName(name));
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(id));

  const std::string old_path = CleanRootPath(root);
  auto info = base::Stat(old_path);
  if (!info) return base::Unexpected(apperr::Wrap("stat", old_path, info.error()));
  if (!info->is_dir) return base::Unexpected(Plain("root path must be a directory"));

  // The root stays in its parent directory and only its last part changes: /srv/a renamed to "b"
  // becomes /srv/b.
  const std::string new_path = paths::Join({paths::Dir(old_path), name});
  // Nothing to move, so the root is returned unchanged. This must come before the Lstat below,
  // which would find the root's own directory and report it as taken.
  if (SameManagedDirPath(old_path, new_path)) return RenamedManagedDir{id, root};

  for (const fs::RootInfo& other : registry_->ListRoots()) {
    // The root being renamed is not its own rival, so it is skipped.
    if (other.id == id) continue;
    if (other.id == name) {
      return base::Unexpected(base::Errorf("%w: %q is already managed at %s",
                                           fs::kErrRootNameExists, name, other.root_path));
    }
    if (SameManagedDirPath(other.root_path, new_path)) {
      return base::Unexpected(Plain("root path already exists"));
    }
  }
  // Lstat does not follow links, so a link whose target is missing still counts as taken. Going on
  // requires a clear "does not exist"; another error means the answer is unknown and stops the
  // rename.
  if (auto existing = base::Lstat(new_path); existing) {
    return base::Unexpected(Plain("root path already exists"));
  } else if (!base::IsNotExist(existing.error())) {
    return base::Unexpected(apperr::Wrap("stat", new_path, existing.error()));
  }

  // Asked for before the move, while the id and the old path still belong together, and only after
  // the checks, so a refused name releases nothing.
  if (auto* releaser = Capability<RootResourceReleaser>(registry_)) {
    releaser->ReleaseRootResources(id);
  }
  // The disk goes first: if the move fails the registry has not been touched and still names the
  // right path.
  if (auto st = base::Rename(old_path, new_path); !st) {
    return base::Unexpected(apperr::Wrap("rename", old_path, st.error()));
  }
  auto renamed = registry_->RenameRoot(id, name, new_path);
  if (renamed) return RenamedManagedDir{id, *renamed};
  // Puts the directory back so that disk and registry agree again. If this fails too, the error
  // wraps the registry's failure with %w, so callers can still match it, and adds the rollback's
  // failure as text.
  if (auto back = base::Rename(new_path, old_path); !back) {
    return base::Unexpected(base::Errorf("registry rename failed: %w; rollback failed: %v",
                                         renamed.error(),
                                         apperr::Wrap("rename", new_path, back.error())));
  }
  return base::Unexpected(renamed.error());
}

// Lists the subdirectories of one directory for the picker and marks those that are managed
// already. A blank path starts at the user's home, and a relative one is made absolute first.
base::Result<ListLocalDirsOutput> Service::ListLocalDirs(const base::Context&,
                                                         const std::string& raw_path) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  std::string path(base::TrimSpace(raw_path));
  if (path.empty()) {
    VELNOR_ASSIGN_OR_RETURN(path, HomeDir(registry_));
  }
  VELNOR_ASSIGN_OR_RETURN(std::string dir, paths::Abs(paths::Clean(path)));
  auto info = base::Stat(dir);
  if (!info) return base::Unexpected(apperr::Wrap("stat", dir, info.error()));
  if (!info->is_dir) return base::Unexpected(Plain("path is not a directory"));

  // Maps the normalized path of each root to its id, so an entry is matched with one lookup
  // however many roots there are. Roots without a path are left out, or a blank item path would
  // match them.
  std::map<std::string, std::string> root_ids;
  for (const fs::RootInfo& r : registry_->ListRoots()) {
    std::string key = NormalizeLocalDirPath(r.root_path);
    if (!key.empty()) root_ids[key] = r.id;
  }
  auto mark = [&](LocalDirItem& item) {
    if (auto it = root_ids.find(NormalizeLocalDirPath(item.path)); it != root_ids.end()) {
      item.is_added_root = true;
      item.root_id = it->second;
    }
  };

  auto entries = base::ReadDir(dir);
  if (!entries) return base::Unexpected(apperr::Wrap("list", dir, entries.error()));
  ListLocalDirsOutput out;
  out.path = dir;
  for (const base::FileInfo& e : *entries) {
    std::string name(base::TrimSpace(e.name));
    if (!e.is_dir || e.is_symlink || name.empty()) continue;  // ReadDir's info is Lstat's
    LocalDirItem item{.name = name, .path = paths::Join({dir, name})};
    mark(item);
    out.items.push_back(std::move(item));
  }
  // Sorts without regard to letter case, so "beta" comes before "Gamma". Names that differ only in
  // case, such as "Src" and "src", keep the order in which they were read.
  std::stable_sort(out.items.begin(), out.items.end(),
                   [](const LocalDirItem& a, const LocalDirItem& b) {
                     return base::ToLower(a.name) < base::ToLower(b.name);
                   });
  // The parent of the topmost directory is that directory itself. It is left empty there, which
  // tells the browser that there is no way up.
  if (std::string parent = paths::Dir(dir); parent != dir) out.parent = parent;
  // The system's drive letters; none where it has none (or cannot tell).
  if (auto drives = platform::LogicalDrives(); drives)
    out.volumes = internal::LocalDirVolumes(*drives);
  // A whole drive can be a managed root as well, so volumes are marked in the same way as the
  // listed directories.
  for (LocalDirItem& v : out.volumes) mark(v);
  return out;
}

// root_id is left out for a directory that is not managed, so a reader must accept its absence and
// go by is_added_root.
boost::json::value ToJson(const LocalDirItem& v) {
  boost::json::object o;
  o["name"] = v.name;
  o["path"] = v.path;
  o["is_dir"] = v.is_dir;
  o["is_added_root"] = v.is_added_root;
  if (!v.root_id.empty()) o["root_id"] = v.root_id;
  return o;
}

// parent and volumes are left out when empty, but items is written even for an empty directory, as
// an empty array, so a reader can loop over it without a check.
boost::json::value ToJson(const ListLocalDirsOutput& v) {
  boost::json::object o;
  o["path"] = v.path;
  if (!v.parent.empty()) o["parent"] = v.parent;
  auto list = [](const std::vector<LocalDirItem>& items) {
    boost::json::array a;
    for (const LocalDirItem& i : items) a.push_back(ToJson(i));
    return a;
  };
  if (!v.volumes.empty()) o["volumes"] = list(v.volumes);
  o["items"] = list(v.items);
  return o;
}

}  // namespace velnor::usecase
