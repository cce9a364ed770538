// The metadata directory of a root: its creation, its identity in the home location, its git
// exclusion in the project location, and the files inside it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/fs/git_exclude.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/root_internal.h"

namespace velnor::fs {

namespace paths = base::paths;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {

constexpr std::string_view kExcludeLine = "/.velnor/";

}  // namespace

const base::Error kErrMetaDirOutsideRoot =
    base::NewError("metadata directory links outside the root");

namespace {

bool IsHome(const RootInfo& root) { return root.EffectiveMetaLocation() == kMetaLocationHome; }

// True when an identity file's content names the project at root_path.
bool IdentityNames(std::string_view data, std::string_view root_path) {
  auto named = DecodeHomeMetaIdentity(data);
  return named && SameProjectIdentityPath(*named, root_path);
}

// The metadata directory itself, when it exists, is a real directory, a link to a place inside the
// root, or a link to the home metadata location of this very record. A home-location directory is
// that location by definition.
Status CheckMetaDirLink(const RootInfo& root, const std::string& meta) {
  // What cannot be looked at (missing, say) cannot be reached either: the operation that follows
  // reports its own failure there.
  auto info = base::Lstat(meta);
  if (!info || !info->is_symlink || IsHome(root)) return {};
  if (auto target = paths::EvalSymlinks(meta)) {
    auto root_dir = root.RootDir();
    auto real_root = root_dir ? paths::EvalSymlinks(*root_dir) : root_dir;
    if (real_root && paths::HasPrefixDir(*target, *real_root)) return {};
    auto home = HomeMetaDir(root.home_dir, root.id);
    auto real_home = home ? paths::EvalSymlinks(*home) : home;
    if (real_home && *real_home == *target) return {};
  }
  return Unexpected(base::Errorf("%w: %s", kErrMetaDirOutsideRoot, meta));
}

// Every existing element from the metadata directory down to path is a real one, or a link that
// stays inside the metadata directory.
Status CheckBelowMetaDir(const std::string& meta, const std::string& path) {
  auto rel = paths::Rel(meta, path);
  if (!rel || *rel == ".") return {};
  std::string at = meta;
  std::optional<std::string> real_meta;
  for (const std::string& elem : base::Split(paths::ToSlash(*rel), "/")) {
    at = paths::Join({at, elem});
    auto info = base::Lstat(at);
    // What does not exist yet is made as a real directory or file; what cannot be looked at
    // cannot be reached, and the operation that follows reports its own failure.
    if (!info) return {};
    if (!info->is_symlink) continue;
    if (!real_meta) {
      auto real = paths::EvalSymlinks(meta);
      if (!real) return Unexpected(apperr::Wrap("stat", meta, real.error()));
      real_meta = std::move(*real);
    }
    auto target = paths::EvalSymlinks(at);
    if (!target || !paths::HasPrefixDir(*target, *real_meta)) {
      return Unexpected(base::Errorf("%w: %s", kErrPathOutsideMetaDir, at));
    }
  }
  return {};
}

// Creates the identity file exclusively (0600). Losing the race to another writer is fine when
// that writer recorded the same project.
Status CreateIdentityFile(const std::string& path, std::string_view data,
                          std::string_view root_path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) {
      auto existing = base::ReadFileNoFollow(path);
      if (existing && IdentityNames(*existing, root_path)) return {};
    }
    return Unexpected(base::PathErr("open", path, err));
  }
  File f(fd, path);
  Status st = f.Write(data);
  if (st && ::fchmod(f.fd(), 0600) != 0) st = Unexpected(base::PathErr("chmod", path, errno));
  Status closed = f.Close();
  if (st && !closed) st = closed;
  if (!st) {
    (void)base::RemoveFile(path);
    return st;
  }
  return {};
}

// Replaces the identity file whole, so a crash never leaves a torn identity behind.
Status ReplaceIdentityFile(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, {.mode = 0600});
}

}  // namespace

// ---- identity ----

Result<std::string> CanonicalProjectPath(std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  // An empty path would otherwise stand for whatever the current directory happens to be.
  if (t.empty()) return Unexpected(base::NewError("project path required"));
  VELNOR_ASSIGN_OR_RETURN(std::string abs, paths::Abs(paths::Clean(t)));
  return paths::Clean(abs);
}

bool SameProjectIdentityPath(std::string_view a, std::string_view b) {
  auto ca = CanonicalProjectPath(a);
  auto cb = CanonicalProjectPath(b);
  return ca && cb && base::EqualFold(*ca, *cb);
}

std::string EncodeHomeMetaIdentity(std::string_view canonical_root_path) {
  boost::json::object o;
  o["root_path"] = canonical_root_path;
  return base::json::Write(o, {.indent = "  ", .escape_html = true}) + "\n";
}

Result<std::string> DecodeHomeMetaIdentity(std::string_view data) {
  VELNOR_ASSIGN_OR_RETURN(boost::json::value v, base::json::Parse(data));
  VELNOR_ASSIGN_OR_RETURN(const boost::json::object* obj,
                          base::json::AsObject(v, "fs.homeMetaIdentity"));
  std::string root_path;
  VELNOR_RETURN_IF_ERROR(base::json::Get(*obj, "root_path", &root_path));
  return root_path;
}

Status EnsureHomeMetaIdentity(const RootInfo& root) {
  if (!IsHome(root)) return {};
  std::string dir = root.MetaDir();
  if (dir.empty()) return Unexpected(base::NewError("metadata directory required"));
  std::string id_path = paths::Join({dir, kHomeMetaIdentityFile});

  auto data = base::ReadFileNoFollow(id_path);
  if (data) {
    if (IdentityNames(*data, root.root_path)) return {};
    return Unexpected(base::Errorf("metadata directory %s belongs to another project", dir));
  }
  if (!base::IsNotExist(data.error())) return Unexpected(data.error());

  // Without an identity only an empty directory may be claimed: anything in it may belong to
  // another project of the same name.
  auto entries = base::ReadDir(dir);
  if (!entries) return Unexpected(entries.error());
  if (!entries->empty()) {
    return Unexpected(base::Errorf("metadata directory %s has no valid project identity", dir));
  }
  VELNOR_ASSIGN_OR_RETURN(std::string canonical, CanonicalProjectPath(root.root_path));
  return CreateIdentityFile(id_path, EncodeHomeMetaIdentity(canonical), root.root_path);
}

// ---- git exclusion ----

namespace {

// The exclude file that git reads for the work tree at root_dir: info/exclude of its ".git"
// directory, or, with follow_git_file, for a linked worktree (a ".git" file naming its git
// directory) that of the repository's common directory, which every worktree of it reads.
// Nothing without a ".git", for a ".git" file without follow_git_file, nor for one that names
// no git directory.
Result<std::optional<std::string>> GitExcludePath(std::string_view root_dir, bool follow_git_file) {
  const std::string git = paths::Join({root_dir, ".git"});
  auto info = base::Stat(git);
  if (!info) {
    if (base::IsNotExist(info.error())) return std::nullopt;
    return Unexpected(info.error());
  }
  std::string common = git;
  if (!info->is_dir) {
    if (!follow_git_file) return std::nullopt;
    auto link = base::ReadFileNoFollow(git);
    if (!link) return std::nullopt;
    std::string_view text = base::TrimSpace(*link);
    if (!text.starts_with("gitdir:")) return std::nullopt;
    std::string dir(base::TrimSpace(text.substr(7)));
    if (dir.empty()) return std::nullopt;
    if (!paths::IsAbs(dir)) dir = paths::Join({root_dir, dir});
    common = paths::Clean(dir);
    if (auto up = base::ReadFileNoFollow(paths::Join({common, "commondir"}))) {
      std::string c(base::TrimSpace(*up));
      if (!c.empty()) common = paths::Clean(paths::IsAbs(c) ? c : paths::Join({common, c}));
    }
    // Only a directory that git itself would take for one (it has a HEAD) gets a line.
    auto head = base::Exists(paths::Join({common, "HEAD"}));
    if (!head || !*head) return std::nullopt;
  }
  return paths::Join({common, "info", "exclude"});
}

Status EnsureLineInExclude(const std::string& exclude, std::string_view line, bool blank_before) {
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(paths::Dir(exclude), 0755));
  std::lock_guard<std::mutex> lock(MetaFileLock(exclude));
  std::string existing;
  auto content = base::ReadFile(exclude);
  if (content) {
    existing = std::move(*content);
  } else if (!base::IsNotExist(content.error())) {
    return Unexpected(content.error());
  }
  for (const std::string& l : base::Split(existing, "\n")) {
    if (base::TrimSpace(l) == line) return {};
  }
  std::string add;
  if (!existing.empty() && (blank_before || existing.back() != '\n')) add = "\n";
  add += line;
  add += "\n";
  return base::AppendFile(exclude, add, 0644);
}

// What a file was when it was last looked at: whether it existed, its identity, size and time.
struct FileState {
  bool exists = false;
  bool is_dir = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
  auto info = base::Stat(path);
  if (!info) return {};
  return {true, info->is_dir, info->dev, info->ino, info->size, info->mtime_ns};
}

}  // namespace

Status EnsureGitExcludeLine(std::string_view root_dir, std::string_view line, bool blank_before) {
  VELNOR_ASSIGN_OR_RETURN(std::optional<std::string> exclude,
                          GitExcludePath(root_dir, /*follow_git_file=*/false));
  if (!exclude) return {};
  return EnsureLineInExclude(*exclude, line, blank_before);
}

Status EnsureProjectMetaExcluded(std::string_view root_dir) {
  // The metadata is written into linked worktrees too (the task board's database of a worktree
  // made a root): the common exclude file keeps it out of their status and lets git remove them.
  VELNOR_ASSIGN_OR_RETURN(std::optional<std::string> exclude,
                          GitExcludePath(root_dir, /*follow_git_file=*/true));
  if (!exclude) return {};
  return EnsureLineInExclude(*exclude, kExcludeLine, /*blank_before=*/false);
}

void KeepProjectMetaExcluded(const RootInfo& root) {
  if (IsHome(root)) return;
  auto root_dir = root.RootDir();
  if (!root_dir) return;
  // For each work tree, what was made sure of: its ".git" as it was then, the exclude file it
  // leads to (none for a ".git" that leads to no repository) and that file as it was then. A
  // write looks at the two by their status only (at ".git" alone while the root is no
  // repository), and reads them again only when git or the user changed one of them.
  struct Known {
    FileState git;
    std::string exclude;
    FileState exclude_state;
  };
  static std::mutex mu;
  static std::map<std::string, Known, std::less<>> known;
  FileState git = StateOf(paths::Join({*root_dir, ".git"}));
  if (!git.exists) return;
  // A ".git" directory leads to its own exclude file whatever git does inside it (which changes
  // its time); a ".git" file leads where its text says.
  if (git.is_dir) git.size = git.mtime_ns = 0;
  std::optional<Known> was;
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(*root_dir); it != known.end() && it->second.git == git) {
      was = it->second;
    }
  }
  if (was && (was->exclude.empty() || StateOf(was->exclude) == was->exclude_state)) return;
  auto exclude = GitExcludePath(*root_dir, /*follow_git_file=*/true);
  if (!exclude) return;
  if (*exclude) {
    if (auto st = EnsureProjectMetaExcluded(*root_dir); !st) {
      // Logged once for each state of the file: the next change of it tries again.
      base::Logf("[fs] meta.exclude.error root=%s err=%v", *root_dir, st.error());
    }
  }
  Known now{.git = git, .exclude = exclude->value_or("")};
  if (!now.exclude.empty()) now.exclude_state = StateOf(now.exclude);
  std::lock_guard lock(mu);
  known[*root_dir] = std::move(now);
}

void RootInfo::KeepMetaOutOfGit() const { KeepProjectMetaExcluded(*this); }

// ---- the metadata directory ----

void NoteMetaDirShared(const std::string& dir) {
  auto info = base::Stat(dir);
  if (!info || (info->mode & 077) == 0) return;
  // Once for each directory while the service runs: it is told, not changed.
  static std::mutex mu;
  static std::set<std::string, std::less<>> told;
  {
    std::lock_guard lock(mu);
    if (!told.insert(dir).second) return;
  }
  base::Logf("[fs] meta.dir.readable_by_others path=%s mode=%04o", dir,
             static_cast<int64_t>(info->mode & 07777));
}

Result<std::string> RootInfo::CheckedMetaPath(std::string_view rel) const {
  VELNOR_ASSIGN_OR_RETURN(std::string path, ResolveMetaPath(rel));
  const std::string meta = MetaDir();
  VELNOR_RETURN_IF_ERROR(CheckMetaDirLink(*this, meta));
  VELNOR_RETURN_IF_ERROR(CheckBelowMetaDir(meta, path));
  return path;
}

Result<std::string> RootInfo::EnsureMetaDir() const {
  std::string dir = MetaDir();
  if (dir.empty()) return Unexpected(kErrRootRequired);
  // Nothing is created through a planted link.
  VELNOR_RETURN_IF_ERROR(CheckedMetaPath(""));
  bool home = IsHome(*this);
  // The root itself is never made here: a store still held after its root was renamed or
  // removed would otherwise bring the old directory back and write into it unseen.
  if (!home) VELNOR_RETURN_IF_ERROR(StatRoot());
  if (auto st = base::MkdirAll(dir, kMetaDirMode); !st) {
    return Unexpected(apperr::Wrap("mkdir", dir, st.error()));
  }
  NoteMetaDirShared(dir);
  if (home) {
    VELNOR_RETURN_IF_ERROR(EnsureHomeMetaIdentity(*this));
  } else {
    VELNOR_ASSIGN_OR_RETURN(std::string root, RootDir());
    VELNOR_RETURN_IF_ERROR(EnsureProjectMetaExcluded(root));
  }
  return dir;
}

Result<File> RootInfo::OpenMetaFile(std::string_view rel) const {
  VELNOR_ASSIGN_OR_RETURN(std::string path, CheckedMetaPath(rel));
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Unexpected(apperr::Wrap("open", path, base::PathErr("open", path, errno)));
  return File(fd, path);
}

Result<File> RootInfo::OpenMetaFileAppend(std::string_view rel) const {
  VELNOR_ASSIGN_OR_RETURN(std::string path, CheckedMetaPath(rel));
  KeepProjectMetaExcluded(*this);
  std::string parent = paths::Dir(path);
  if (auto st = base::MkdirAll(parent, kMetaDirMode); !st) {
    return Unexpected(apperr::Wrap("mkdir", parent, st.error()));
  }
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kMetaFileMode);
  if (fd < 0) return Unexpected(apperr::Wrap("write", path, base::PathErr("open", path, errno)));
  return File(fd, path);
}

Result<std::string> RootInfo::ReadMetaFile(std::string_view rel) const {
  VELNOR_ASSIGN_OR_RETURN(std::string path, CheckedMetaPath(rel));
  auto data = base::ReadFileNoFollow(path);
  if (!data) return Unexpected(apperr::Wrap("read", path, data.error()));
  return std::move(*data);
}

Status RootInfo::WriteMetaFile(std::string_view rel, std::string_view data) const {
  return WriteMetaFileFrom(rel, [data](const base::PieceSink& sink) { return sink(data); });
}

Status RootInfo::WriteMetaFileFrom(
    std::string_view rel, const std::function<Status(const base::PieceSink&)>& fill) const {
  VELNOR_ASSIGN_OR_RETURN(std::string target, CheckedMetaPath(rel));
  KeepProjectMetaExcluded(*this);
  std::string parent = paths::Dir(target);
  if (auto st = base::MkdirAll(parent, kMetaDirMode); !st) {
    return Unexpected(apperr::Wrap("mkdir", parent, st.error()));
  }

  // The target is only ever replaced by the rename: readers see the old or the new content.
  auto st = base::WriteFileAtomicFrom(target, fill, {.mode = kMetaFileMode});
  if (st) return {};
  // Classified by the step that failed: making the temporary file, writing it, the rename.
  const base::Error& err = st.error();
  if (base::As<base::LinkError>(err) != nullptr) {
    return Unexpected(apperr::Wrap("rename", target, err));
  }
  if (const auto* path_err = base::As<base::PathError>(err)) {
    if (path_err->op() == "createtemp") return Unexpected(apperr::Wrap("create", parent, err));
    return Unexpected(apperr::Wrap("write", path_err->path(), err));
  }
  return Unexpected(apperr::Wrap("write", target, err));
}

// ---- locations ----

Result<std::string> MetaLocationForNewRoot(const config::Environment& env,
                                           std::string_view root_path, std::string_view preferred) {
  VELNOR_ASSIGN_OR_RETURN(std::string pref, NormalizeMetaLocation(preferred));
  std::string clean = paths::Clean(root_path);
  std::string project_meta = paths::Join({clean, kMetaDirName});

  auto link = base::Lstat(project_meta);
  if (link) {
    auto info = base::Stat(project_meta);
    if (!info) return Unexpected(info.error());
    if (info->is_dir) return std::string(kMetaLocationProject);
    return Unexpected(base::NewError("project .velnor path is not a directory"));
  }
  if (!base::IsNotExist(link.error())) return Unexpected(link.error());

  Result<std::string> home_dir = env.HomeDir();
  auto home = home_dir ? HomeMetaDir(*home_dir, paths::Base(clean)) : home_dir;
  if (home) {
    auto data = base::ReadFileNoFollow(paths::Join({*home, kHomeMetaIdentityFile}));
    if (data && IdentityNames(*data, root_path)) return std::string(kMetaLocationHome);
  } else if (pref == kMetaLocationHome) {
    return Unexpected(home.error());
  }
  return pref;
}

Result<UndoStep> RenameHomeMeta(std::string_view new_id, std::string_view new_root_path,
                                const RootInfo& old) {
  if (!IsHome(old)) return UndoStep([] {});
  VELNOR_RETURN_IF_ERROR(EnsureHomeMetaIdentity(old));

  std::string old_dir = old.MetaDir();
  // The new place is the home metadata directory of the new id; an id that cannot name one is
  // refused before anything moves.
  VELNOR_ASSIGN_OR_RETURN(std::string new_dir, HomeMetaDir(old.home_dir, new_id));

  bool moved = false;
  if (old_dir != new_dir) {
    auto existing = base::Lstat(new_dir);
    if (existing) {
      return Unexpected(base::Errorf("metadata directory already exists: %s", new_dir));
    }
    if (!base::IsNotExist(existing.error())) return Unexpected(existing.error());
    VELNOR_RETURN_IF_ERROR(base::MkdirAll(paths::Dir(new_dir), 0700));
    VELNOR_RETURN_IF_ERROR(base::Rename(old_dir, new_dir));
    moved = true;
  }
  auto fail = [&](base::Error err) -> Result<UndoStep> {
    if (moved) (void)base::Rename(new_dir, old_dir);
    return Unexpected(std::move(err));
  };

  std::string id_path = paths::Join({new_dir, kHomeMetaIdentityFile});
  auto kept = base::ReadFileNoFollow(id_path);
  if (!kept) return fail(kept.error());
  auto canonical = CanonicalProjectPath(new_root_path);
  if (!canonical) return fail(canonical.error());
  if (auto st = ReplaceIdentityFile(id_path, EncodeHomeMetaIdentity(*canonical)); !st) {
    return fail(st.error());
  }

  return UndoStep([id_path, kept = std::move(*kept), moved, old_dir, new_dir] {
    (void)ReplaceIdentityFile(id_path, kept);
    if (moved) (void)base::Rename(new_dir, old_dir);
  });
}

}  // namespace velnor::fs
