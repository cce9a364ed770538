// The store's files below a root's metadata directory (the logs, the index database and its link
// file), reached without following a symbolic link at any step below that directory: a cloned
// repository can hold planted links there that would send reads and writes anywhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/fd.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/session/internal.h"

namespace velnor::session::internal {

namespace {

// Calls again while the call is interrupted by a signal.
auto Retry(auto&& call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

// The error of a refused link: what open with O_NOFOLLOW reports for one.
base::Error LinkRefused(const std::string& path) { return base::PathErr("open", path, ELOOP); }

}  // namespace

base::Result<MetaSubdir> OpenMetaSubdirNoFollow(const fs::RootInfo& root, std::string_view rel_dir,
                                                bool create) {
  std::string dir_path = root.MetaDir();
  if (base::TrimSpace(dir_path).empty()) return base::Unexpected(fs::kErrManagedDirRequired);
  if (create) {
    // The session files are written through the directory opened here.
    root.KeepMetaOutOfGit();
    if (auto st = base::MkdirAll(dir_path, fs::kMetaDirMode); !st) {
      return base::Unexpected(apperr::Wrap("mkdir", dir_path, st.error()));
    }
  }
  // The metadata directory itself is followed (whether it may be a link is a rule of the root);
  // the first directory below it is reached by its whole path, without following it, the
  // deeper ones through their parent.
  platform::FileDesc dir;
  const std::string clean = base::paths::ToSlash(base::paths::Clean(rel_dir));
  for (const std::string& part : base::Split(clean, "/")) {
    if (part == ".") continue;
    if (part == "..") return base::Unexpected(fs::kErrPathOutsideMetaDir);
    dir_path = base::paths::Join({dir_path, part});
    const int at = dir.valid() ? dir.fd() : AT_FDCWD;
    const char* name = dir.valid() ? part.c_str() : dir_path.c_str();
    if (create && ::mkdirat(at, name, fs::kMetaDirMode) != 0 && errno != EEXIST) {
      return base::Unexpected(
          apperr::Wrap("mkdir", dir_path, base::PathErr("mkdir", dir_path, errno)));
    }
    int next =
        Retry([&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (next < 0) {
      const int err = errno;
      struct stat st;
      // A link to a directory fails as "not a directory"; say what it is.
      if (err == ENOTDIR && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return base::Unexpected(LinkRefused(dir_path));
      }
      return base::Unexpected(base::PathErr("open", dir_path, err));
    }
    dir = platform::FileDesc(next, dir_path);
  }
  if (!dir.valid()) {
    int fd = Retry([&] { return ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return base::Unexpected(base::PathErr("open", dir_path, errno));
    dir = platform::FileDesc(fd, dir_path);
  }
  return MetaSubdir{.fd = std::move(dir), .path = std::move(dir_path)};
}

base::Result<fs::File> OpenInMetaSubdir(const MetaSubdir& dir, std::string_view name, int flags) {
  const std::string n(name);
  const std::string path = base::paths::Join({dir.path, n});
  // Without blocking: a FIFO planted in place of a log must not hold the store's mutex.
  int fd = Retry([&] {
    return ::openat(dir.fd.fd(), n.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    fs::kMetaFileMode);
  });
  if (fd < 0) {
    if (errno == ELOOP) return base::Unexpected(LinkRefused(path));
    return base::Unexpected(base::PathErr("open", path, errno));
  }
  fs::File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Unexpected(base::PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Unexpected(base::PathErr("open", path, base::NewError("not a regular file")));
  }
  // O_NONBLOCK is left set: reads and writes of a regular file never wait on it.
  return f;
}

namespace {

// The directory holding rel and the file's name in it.
struct Parent {
  MetaSubdir dir;
  std::string name;
  std::string path;  // the file's full path, for error texts
};

base::Result<Parent> OpenParent(const fs::RootInfo& root, std::string_view rel, bool create) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, root.ResolveMetaPath(rel));
  const std::string clean = base::paths::ToSlash(base::paths::Clean(rel));
  VELNOR_ASSIGN_OR_RETURN(MetaSubdir dir,
                          OpenMetaSubdirNoFollow(root, base::paths::Dir(clean), create));
  return Parent{.dir = std::move(dir), .name = base::paths::Base(clean), .path = std::move(path)};
}

}  // namespace

base::Result<fs::File> OpenMetaFileNoFollow(const fs::RootInfo& root, std::string_view rel,
                                            int flags, bool create_dirs) {
  VELNOR_ASSIGN_OR_RETURN(Parent p, OpenParent(root, rel, create_dirs));
  return OpenInMetaSubdir(p.dir, p.name, flags);
}

base::Result<std::string> ReadMetaFileRaw(const fs::RootInfo& root, std::string_view rel) {
  VELNOR_ASSIGN_OR_RETURN(fs::File f, OpenMetaFileNoFollow(root, rel, O_RDONLY, false));
  return base::ReadFd(f.fd(), f.path());
}

base::Result<std::string> ReadMetaFileNoFollow(const fs::RootInfo& root, std::string_view rel) {
  auto data = ReadMetaFileRaw(root, rel);
  if (!data) {
    auto path = root.ResolveMetaPath(rel);
    return base::Unexpected(apperr::Wrap("read", path ? *path : std::string(rel), data.error()));
  }
  return data;
}

base::Status CheckMetaFileNotLink(const fs::RootInfo& root, std::string_view rel) {
  VELNOR_ASSIGN_OR_RETURN(Parent p, OpenParent(root, rel, /*create=*/true));
  struct stat st;
  if (::fstatat(p.dir.fd.fd(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return base::Unexpected(LinkRefused(p.path));
  }
  return {};
}

base::Status WriteMetaFileNoFollow(const fs::RootInfo& root, std::string_view rel,
                                   std::string_view data) {
  return WriteMetaFileNoFollowFrom(root, rel, [data](const PieceSink& sink) { return sink(data); });
}

base::Status WriteMetaFileNoFollowFrom(const fs::RootInfo& root, std::string_view rel,
                                       const std::function<base::Status(const PieceSink&)>& fill) {
  // The replacing rename never writes through a link at the name itself; the directories on
  // the way are checked here (and made when missing).
  if (auto p = OpenParent(root, rel, /*create=*/true); !p) {
    auto path = root.ResolveMetaPath(rel);
    return base::Unexpected(apperr::Wrap("write", path ? *path : std::string(rel), p.error()));
  }
  return root.WriteMetaFileFrom(rel, fill);
}

base::Status RemoveMetaFileNoFollow(const fs::RootInfo& root, std::string_view rel) {
  VELNOR_ASSIGN_OR_RETURN(Parent p, OpenParent(root, rel, /*create=*/false));
  // unlinkat removes a link itself, never what it names.
  if (::unlinkat(p.dir.fd.fd(), p.name.c_str(), 0) != 0) {
    return base::Unexpected(base::PathErr("remove", p.path, errno));
  }
  return {};
}

namespace {

// Opens a log below the metadata directory for appending; *torn tells whether it ends inside a
// line, and *size (when given) how long it is.
base::Result<fs::File> OpenLogForAppend(const fs::RootInfo& root, std::string_view rel, bool* torn,
                                        uint64_t* size = nullptr) {
  auto opened = OpenMetaFileNoFollow(root, rel, O_RDWR | O_CREAT | O_APPEND, /*create_dirs=*/true);
  if (!opened) {
    auto path = root.ResolveMetaPath(rel);
    return base::Unexpected(apperr::Wrap("write", path ? *path : std::string(rel), opened.error()));
  }
  fs::File f = std::move(*opened);
  // A crash in the middle of an earlier write leaves the log ending inside a line. Ending that
  // line first keeps the new one whole: the torn line stays unreadable on its own, while glued
  // to it the new line would be lost with it.
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) {
    return base::Unexpected(
        apperr::Wrap("write", f.path(), base::PathErr("stat", f.path(), errno)));
  }
  *torn = false;
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  if (st.st_size > 0) {
    char last = 0;
    ssize_t n = Retry([&] { return ::pread(f.fd(), &last, 1, st.st_size - 1); });
    if (n < 0) {
      return base::Unexpected(
          apperr::Wrap("write", f.path(), base::PathErr("read", f.path(), errno)));
    }
    *torn = n == 1 && last != '\n';
  }
  return f;
}

}  // namespace

base::Result<std::shared_ptr<const fs::File>> OpenLogForRead(const fs::RootInfo& root,
                                                             std::string_view rel) {
  auto opened = OpenMetaFileNoFollow(root, rel, O_RDONLY, /*create_dirs=*/false);
  if (!opened) {
    if (base::IsNotExist(opened.error())) return nullptr;
    auto path = root.ResolveMetaPath(rel);
    return base::Unexpected(apperr::Wrap("read", path ? *path : std::string(rel), opened.error()));
  }
  return std::make_shared<const fs::File>(std::move(*opened));
}

base::Status AppendLogLine(const fs::RootInfo& root, std::string_view rel, std::string line) {
  bool torn = false;
  VELNOR_ASSIGN_OR_RETURN(fs::File f, OpenLogForAppend(root, rel, &torn));
  if (torn) line.insert(line.begin(), '\n');
  line.push_back('\n');
  VELNOR_RETURN_IF_ERROR(f.Write(line));
  (void)f.Close();  // the line is written; a close failure loses nothing
  return {};
}

base::Result<AppendedLines> AppendLogLineInPieces(
    const fs::RootInfo& root, std::string_view rel,
    const std::function<base::Status(const PieceSink&)>& write) {
  constexpr size_t kWriteBytes = 1u << 20;
  bool torn = false;
  uint64_t size = 0;
  VELNOR_ASSIGN_OR_RETURN(fs::File f, OpenLogForAppend(root, rel, &torn, &size));
  // Appends go to the end, where the store (holding its lock) is the only writer.
  AppendedLines out{.offset = size + (torn ? 1 : 0)};
  std::string buf;
  if (torn) buf.push_back('\n');
  auto sink = [&](std::string_view piece) -> base::Status {
    if (buf.size() + piece.size() > kWriteBytes && !buf.empty()) {
      VELNOR_RETURN_IF_ERROR(f.Write(buf));
      buf.clear();
    }
    if (piece.size() >= kWriteBytes) return f.Write(piece);
    buf.append(piece);
    return {};
  };
  VELNOR_RETURN_IF_ERROR(write(sink));
  buf.push_back('\n');
  VELNOR_RETURN_IF_ERROR(f.Write(buf));
  out.log = std::make_shared<const fs::File>(std::move(f));
  return out;
}

}  // namespace velnor::session::internal
