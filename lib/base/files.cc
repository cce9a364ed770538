#include "lib/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/ids.h"
#include "lib/base/paths.h"

namespace velnor::base {
namespace {

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of data; 0 or the errno of the failed write.
int WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

FileInfo InfoFrom(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  fi.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  return fi;
}

// Removes name (relative to parent_fd) and everything under it without following links.
// Keeps going after a failure so that as much as possible is removed; returns the first error.
Error RemoveAllAt(int parent_fd, const std::string& name, const std::string& shown) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return Error();
  const int unlink_errno = errno;
  int fd;
  do {
    fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    // Not a directory (or a link to one): the unlink's reason is the one that counts.
    if (errno == ENOTDIR || errno == ELOOP) return PathErr("unlinkat", shown, unlink_errno);
    return PathErr("openfdat", shown, errno);
  }
  Error first;
  int list_fd = ::dup(fd);
  DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (d == nullptr) {
    first = PathErr("fdopendir", shown, errno);
    if (list_fd >= 0) ::close(list_fd);
  } else {
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) first = PathErr("readdirent", shown, errno);
    ::closedir(d);
    for (const std::string& child : names) {
      Error err = RemoveAllAt(fd, child, shown + "/" + child);
      if (err && !first) first = err;
    }
  }
  ::close(fd);
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = PathErr("unlinkat", shown, errno);
  }
  return first;
}

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && t[0] != '\0') ? std::string(t) : std::string("/tmp");
}

}  // namespace

namespace {
Result<std::string> ReadWithFlags(std::string_view path, int flags) {
  std::string p(path);
  if (HoldsNul(p)) return Unexpected(PathErr("open", p, EINVAL));
  int fd = OpenRetry(p.c_str(), O_RDONLY | flags);
  if (fd < 0) return Unexpected(PathErr("open", p, errno));
  Result<std::string> data = ReadFd(fd, p);
  ::close(fd);
  return data;
}
}  // namespace

bool HoldsNul(std::string_view path) { return path.contains('\0'); }

Result<std::string> ReadFile(std::string_view path) { return ReadWithFlags(path, 0); }

Result<std::string> ReadFileNoFollow(std::string_view path) {
  return ReadWithFlags(path, O_NOFOLLOW);
}

namespace {
// Where a read's destination lies just past its source in the low 12 bits of their addresses
// (the page cache's page, at the file offset's place in it), some processors copy several times
// slower: a megabyte took 390 µs instead of 80 when the destination was 16 bytes past (and the
// allocator puts a large block 16 bytes past a page's start). Such a large read goes this many
// bytes further into the buffer and is moved back.
constexpr size_t kAliasedDistance = 64;
constexpr size_t kShiftedReadMin = 64 << 10;

// How far to shift a read of n bytes at file offset pos (-1: unknown) into `to`.
size_t ReadShift(const char* to, int64_t pos, size_t n) {
  if (pos < 0 || n < kShiftedReadMin) return 0;
  const uintptr_t d = (reinterpret_cast<uintptr_t>(to) - static_cast<uintptr_t>(pos)) % 4096;
  return d != 0 && d < kAliasedDistance ? kAliasedDistance : 0;
}
}  // namespace

Result<std::string> ReadFd(int fd, std::string_view path, size_t limit, std::string buffer) {
  // A regular file is read into one buffer of its remaining size (and a byte to see the end);
  // anything else (a pipe, a /proc file), or a file that grows meanwhile, into a buffer that
  // starts small and doubles.
  size_t want = 4096;
  int64_t pos = -1;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at <= st.st_size) {
      want = static_cast<size_t>(st.st_size - at) + 1;
      pos = at;
    }
  }
  // The reads go straight into the string's room, which is not filled first: its size is
  // what was read.
  std::string out = std::move(buffer);
  out.clear();
  size_t room = std::min(want, limit);
  while (out.size() < limit) {
    if (out.size() == room) room = std::min(limit, std::max<size_t>(2 * room, 4096));
    const size_t got = out.size();
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(room, [&](char* buf, size_t) {
      char* to = buf + got;
      const size_t shift =
          ReadShift(to, pos < 0 ? -1 : pos + static_cast<int64_t>(got), room - got);
      n = ::read(fd, to + shift, room - got - shift);
      if (n < 0) err = errno;
      if (n > 0 && shift > 0) std::memmove(to, to + shift, static_cast<size_t>(n));
      return n > 0 ? got + static_cast<size_t>(n) : got;
    });
    if (n < 0) {
      if (err == EINTR) continue;
      return Unexpected(PathErr("read", path, err));
    }
    if (n == 0) break;
  }
  return out;
}

namespace {
Status WriteWithFlags(std::string_view path, std::string_view data, mode_t mode, int flags) {
  std::string p(path);
  if (HoldsNul(p)) return Unexpected(PathErr("open", p, EINVAL));
  int fd = OpenRetry(p.c_str(), O_WRONLY | O_CREAT | flags, mode);
  if (fd < 0) return Unexpected(PathErr("open", p, errno));
  if (int e = WriteAllFd(fd, data); e != 0) {
    ::close(fd);
    return Unexpected(PathErr("write", p, e));
  }
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(PathErr("close", p, errno));
  return {};
}
}  // namespace

Status WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  return WriteWithFlags(path, data, mode, O_TRUNC);
}

Status AppendFile(std::string_view path, std::string_view data, mode_t mode) {
  // O_APPEND makes each write land at the end as a whole, even with several writers.
  return WriteWithFlags(path, data, mode, O_APPEND);
}

namespace {

// 16 random decimal digits.
std::string RandomDecimal() {
  const std::string bytes = RandomBytes(8);
  uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  std::string out = std::to_string(v % 10'000'000'000'000'000ULL);
  return std::string(16 - out.size(), '0') + out;
}

}  // namespace

Result<TempFile> CreateTempFile(std::string_view dir, std::string_view prefix, TempSuffix suffix) {
  std::string tmp;
  if (HoldsNul(dir) || HoldsNul(prefix)) {
    return Unexpected(PathErr("open", paths::Join({dir, std::string(prefix) + "*"}), EINVAL));
  }
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    tmp = paths::Join(
        {dir, std::string(prefix) + (suffix == TempSuffix::kHex ? RandomHex(8) : RandomDecimal())});
    int fd = OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return TempFile{fd, std::move(tmp)};
    err = errno;
  }
  return Unexpected(PathErr("open", tmp, err));
}

namespace {

constexpr size_t kTempSuffixLen = 16;  // CreateTempFile's random digits (decimal ones are hex too)

// The prefix of a name made by CreateTempFile: everything before its 16 lowercase hex digits;
// empty for other names.
std::string_view TempFilePrefix(std::string_view name) {
  if (name.size() <= kTempSuffixLen) return {};
  std::string_view suffix = name.substr(name.size() - kTempSuffixLen);
  if (!std::all_of(suffix.begin(), suffix.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return {};
  }
  return name.substr(0, name.size() - kTempSuffixLen);
}

int64_t NowNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Removes the entry name of the directory dir_fd when it is a regular file unmodified for
// min_age; true when it is gone or was never ours to keep checking (not a regular file).
bool RemoveIfStale(int dir_fd, const char* name, int64_t now_ns, std::chrono::nanoseconds min_age) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return true;
  const int64_t mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (now_ns - mtime_ns < min_age.count()) return false;
  (void)::unlinkat(dir_fd, name, 0);
  return true;
}

// Calls f(name) for every entry of the directory open at fd (which it takes over).
template <class F>
void ForEachEntry(int fd, F&& f) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (struct dirent* e = ::readdir(d)) f(e->d_name);
  ::closedir(d);
}

// What a writer's first look at a directory found there that may be a dead writer's temporary
// file, by prefix; later writes in the directory look here instead of listing it again, which in
// a directory of 100,000 files would cost more than the write itself.
class TempFileLeftovers {
 public:
  void Remove(const std::string& dir, std::string_view prefix, std::chrono::nanoseconds min_age) {
    const std::string key(prefix);
    std::vector<std::string> names;
    bool listed = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = dirs_.find(dir); it != dirs_.end()) {
        listed = true;
        auto p = it->second.find(key);
        if (p == it->second.end()) return;
        names = std::move(p->second);
        it->second.erase(p);
      }
    }
    int fd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    std::unordered_map<std::string, std::vector<std::string>> found;
    if (!listed) {
      if (int list_fd = ::dup(fd); list_fd >= 0) {
        ForEachEntry(list_fd, [&](const char* name) {
          std::string_view p = TempFilePrefix(name);
          if (!p.empty()) found[std::string(p)].emplace_back(name);
        });
      }
      if (auto p = found.find(key); p != found.end()) {
        names = std::move(p->second);
        found.erase(p);
      }
    }
    const int64_t now_ns = NowNs();
    std::vector<std::string> kept;
    for (const std::string& name : names) {
      if (!RemoveIfStale(fd, name.c_str(), now_ns, min_age)) kept.push_back(name);
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    // Bounded: past the limit directories are simply listed again.
    if (!listed && dirs_.size() >= kMaxDirs) dirs_.clear();
    auto& entry = dirs_[dir];
    for (auto& [p, v] : found) {
      auto& into = entry[p];
      into.insert(into.end(), v.begin(), v.end());
    }
    if (!kept.empty()) {
      auto& into = entry[key];
      into.insert(into.end(), kept.begin(), kept.end());
    }
  }

 private:
  static constexpr size_t kMaxDirs = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>> dirs_;
};

TempFileLeftovers& Leftovers() {
  static TempFileLeftovers* l = new TempFileLeftovers;  // never destroyed: writers at exit
  return *l;
}

}  // namespace

void RemoveStaleTempFiles(std::string_view dir_path, std::string_view prefix,
                          std::chrono::nanoseconds min_age) {
  if (prefix.empty() || HoldsNul(prefix)) return;
  RemoveStaleTempFilesIf(
      dir_path, [prefix](std::string_view p) { return p == prefix; }, min_age);
}

void RemoveStaleTempFilesIf(std::string_view dir_path,
                            const std::function<bool(std::string_view prefix)>& ours,
                            std::chrono::nanoseconds min_age) {
  std::string dir(dir_path);
  if (HoldsNul(dir)) return;
  int fd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  const int64_t now_ns = NowNs();
  ForEachEntry(fd, [&](const char* name) {
    const std::string_view p = TempFilePrefix(name);
    if (!p.empty() && ours(p)) (void)RemoveIfStale(fd, name, now_ns, min_age);
  });
}

void RemoveStaleTempFilesListedOnce(std::string_view dir, std::string_view prefix,
                                    std::chrono::nanoseconds min_age) {
  if (prefix.empty() || HoldsNul(dir) || HoldsNul(prefix)) return;
  Leftovers().Remove(std::string(dir), prefix, min_age);
}

Status WriteFileAtomic(std::string_view path, std::string_view data, AtomicWriteOptions opts) {
  return WriteFileAtomicFrom(
      path, [data](const PieceSink& sink) { return sink(data); }, std::move(opts));
}

Status WriteFileAtomicFrom(std::string_view path,
                           const std::function<Status(const PieceSink&)>& fill,
                           AtomicWriteOptions opts) {
  const std::string target(path);
  const std::string dir = paths::Dir(target);
  const std::string base = paths::Base(target);
  if (HoldsNul(target)) return Unexpected(PathErr("open", target, EINVAL));
  if (opts.mkdir_mode) VELNOR_RETURN_IF_ERROR(MkdirAll(dir, *opts.mkdir_mode));

  mode_t mode = 0644;
  if (opts.mode) {
    mode = *opts.mode;
  } else {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
      return Unexpected(PathErr("stat", target, errno));
    }
  }

  const std::string prefix = opts.temp_prefix.empty() ? base + ".tmp-" : opts.temp_prefix;
  RemoveStaleTempFilesListedOnce(dir, prefix);
  auto created = CreateTempFile(dir, prefix, opts.temp_suffix);
  if (!created) {
    return Unexpected(PathErr("createtemp", paths::Join({dir, prefix + "*"}),
                              ErrnoOf(created.error()).value_or(EEXIST)));
  }
  int fd = created->fd;
  const std::string tmp = std::move(created->path);
  auto fail = [&](Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Unexpected(std::move(err));
  };
  // Small pieces are gathered into writes of up to kGather bytes; large ones go as they are.
  constexpr size_t kGather = 1 << 20;
  std::string gathered;
  auto flush = [&](std::string_view bytes) -> Status {
    if (int e = WriteAllFd(fd, bytes); e != 0) return Unexpected(PathErr("write", tmp, e));
    return {};
  };
  Status filled = fill([&](std::string_view piece) -> Status {
    if (gathered.size() + piece.size() <= kGather) {
      gathered.append(piece);
      return {};
    }
    VELNOR_RETURN_IF_ERROR(flush(gathered));
    gathered.clear();
    if (piece.size() >= kGather) return flush(piece);
    gathered.append(piece);
    return {};
  });
  if (filled) filled = flush(gathered);
  if (!filled) return fail(filled.error());
  // An explicit mode: the umask must not narrow it, and an existing target's mode is kept.
  if (::fchmod(fd, mode) != 0) return fail(PathErr("chmod", tmp, errno));
  if (opts.sync && ::fsync(fd) != 0) return fail(PathErr("sync", tmp, errno));
  int close_rc = ::close(fd);
  fd = -1;
  if (close_rc != 0 && errno != EINTR) return fail(PathErr("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(LinkErr("rename", tmp, target, errno));
  }
  if (opts.sync) {
    // Makes the rename itself durable. Some file systems cannot sync a directory (EINVAL);
    // the data are in place all the same.
    int dfd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return Unexpected(PathErr("open", dir, errno));
    int rc = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (rc != 0 && e != EINVAL && e != ENOTSUP) return Unexpected(PathErr("sync", dir, e));
  }
  return {};
}

Status MkdirAll(std::string_view path, mode_t mode) {
  std::string p(path);
  if (HoldsNul(p)) return Unexpected(PathErr("mkdir", p, EINVAL));
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Unexpected(PathErr("mkdir", p, ENOTDIR));
  }
  // Make sure the parent exists, then create this element.
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  if (j > 1) VELNOR_RETURN_IF_ERROR(MkdirAll(p.substr(0, j - 1), mode));
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    // "foo/." and races with another creator end here with the directory in place.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Unexpected(PathErr("mkdir", p, e));
  }
  return {};
}

Status Chmod(std::string_view path, mode_t mode) {
  std::string p(path);
  if (HoldsNul(p)) return Unexpected(PathErr("chmod", p, EINVAL));
  if (::chmod(p.c_str(), mode) == 0) return {};
  return Unexpected(PathErr("chmod", p, errno));
}

Status RemoveFile(std::string_view path) {
  std::string p(path);
  if (HoldsNul(p)) return Unexpected(PathErr("remove", p, EINVAL));
  if (::unlink(p.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  if (errno != ENOTDIR) e = errno;
  return Unexpected(PathErr("remove", p, e));
}

Status RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  std::string p(path);
  // "x/." would remove the contents of x but never x itself; refuse it as the system does.
  if (p == "." || p.ends_with("/.") || HoldsNul(p))
    return Unexpected(PathErr("RemoveAll", p, EINVAL));
  return StatusOf(RemoveAllAt(AT_FDCWD, p, p));
}

Status Rename(std::string_view from, std::string_view to) {
  std::string f(from), t(to);
  if (HoldsNul(f) || HoldsNul(t)) return Unexpected(LinkErr("rename", f, t, EINVAL));
  // Renaming onto an existing directory is refused even when the system would allow it (an
  // empty directory), so that a directory is never replaced by accident.
  struct stat ts;
  if (::lstat(t.c_str(), &ts) == 0 && S_ISDIR(ts.st_mode)) {
    struct stat fs;
    if (::lstat(f.c_str(), &fs) != 0) return Unexpected(LinkErr("rename", f, t, errno));
    if (f == t || fs.st_dev != ts.st_dev || fs.st_ino != ts.st_ino) {
      return Unexpected(LinkErr("rename", f, t, EEXIST));
    }
  }
  if (::rename(f.c_str(), t.c_str()) != 0) return Unexpected(LinkErr("rename", f, t, errno));
  return {};
}

Result<FileInfo> Stat(std::string_view path) {
  std::string p(path);
  if (HoldsNul(p)) return Unexpected(PathErr("stat", p, EINVAL));
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Unexpected(PathErr("stat", p, errno));
  return InfoFrom(paths::Base(p), st);
}

Result<FileInfo> Lstat(std::string_view path) {
  std::string p(path);
  if (HoldsNul(p)) return Unexpected(PathErr("lstat", p, EINVAL));
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Unexpected(PathErr("lstat", p, errno));
  return InfoFrom(paths::Base(p), st);
}

Result<std::vector<FileInfo>> ReadDir(std::string_view path) {
  std::string p(path);
  if (HoldsNul(p)) return Unexpected(PathErr("open", p, EINVAL));
  int fd = OpenRetry(p.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Unexpected(PathErr("open", p, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Unexpected(PathErr("fdopendir", p, e));
  }
  std::vector<FileInfo> out;
  Error err;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = PathErr("readdirent", p, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed between listing and looking: it is no longer an entry.
      if (errno == ENOENT) continue;
      err = PathErr("lstat", paths::Join({p, name}), errno);
      break;
    }
    out.push_back(InfoFrom(std::string(name), st));
  }
  ::closedir(d);
  if (err) return Unexpected(err);
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

Result<bool> Exists(std::string_view path) {
  std::string p(path);
  if (HoldsNul(p)) return Unexpected(PathErr("stat", p, EINVAL));
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Unexpected(PathErr("stat", p, errno));
}

Result<TempDir> TempDir::Create(std::string_view prefix) {
  if (HoldsNul(prefix)) return Unexpected(PathErr("mkdirtemp", prefix, EINVAL));
  if (prefix.find('/') != std::string_view::npos) {
    return Unexpected(PathErr("mkdirtemp", prefix, NewError("pattern contains path separator")));
  }
  std::string templ = paths::Join({TempRoot(), std::string(prefix) + "XXXXXX"});
  if (::mkdtemp(templ.data()) == nullptr) {
    return Unexpected(
        PathErr("mkdirtemp", paths::Join({TempRoot(), std::string(prefix) + "*"}), errno));
  }
  return TempDir(std::move(templ));
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

std::mutex& PathLock(std::string_view path) {
  // Leaked on purpose: a lock may be taken by code running during static destruction.
  static std::mutex* table_mu = new std::mutex;
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>;
  std::lock_guard<std::mutex> lock(*table_mu);
  auto it = table->find(path);
  if (it == table->end()) {
    it = table->emplace(std::string(path), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

std::shared_mutex& StateImportLock() {
  // Leaked on purpose, as the path locks are.
  static auto* lock = new std::shared_mutex;
  return *lock;
}

}  // namespace velnor::base
