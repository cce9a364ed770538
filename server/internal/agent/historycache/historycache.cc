/*
 * Does the system-call side of reading JSON-lines files; the header's templates decide what state
 * to keep. One cached read opens the file, takes its state, compares the boundary samples at the
 * saved offset, seeks there, runs FeedLines up to the size just taken and samples again at the new
 * offset. Seek has to come before FeedLines, which reads from the current position and uses its
 * offset argument only for counting. Separate from that path are a line reader over a caller's
 * descriptor, a directory walk and a file cursor.
 */
#include "server/internal/agent/historycache/historycache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cerrno>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "server/internal/apperr/apperr.h"

namespace velnor::agent::historycache {

namespace internal {

namespace {

FileState StateOf(const struct stat& st) {
  // Folds seconds and nanoseconds into one count, so that times compare as single integers: 2 s
  // and 5 ns give 2000000005.
  return FileState{
      .dev = st.st_dev,
      .ino = st.st_ino,
      .size = static_cast<int64_t>(st.st_size),
      .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
  };
}

// A last piece without newline counts as a line only when it is a whole JSON document; agents'
// files may hold invalid UTF-8, which does not make a document incomplete.
bool ValidJSON(std::string_view piece) {
  return base::json::Parse(piece, {.allow_invalid_utf8 = true}).has_value();
}

}  // namespace

base::Result<FileState> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Unexpected(base::PathErr("stat", path, errno));
  return StateOf(st);
}

base::Result<OpenFile> OpenFile::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Unexpected(base::PathErr("open", path, errno));
  return OpenFile(fd, path);
}

OpenFile::~OpenFile() {
  // A moved-from OpenFile holds -1, so each descriptor is closed once, by its last owner.
  if (fd_ >= 0) ::close(fd_);
}

// Asks the descriptor, not the path, so the state belongs to the very file being read even when
// another one has been renamed over the path since Open.
base::Result<FileState> OpenFile::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Unexpected(base::PathErr("stat", path_, errno));
  return StateOf(st);
}

base::Status OpenFile::Seek(int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return base::Unexpected(base::PathErr("seek", path_, errno));
  }
  return {};
}

base::Result<size_t> OpenFile::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Unexpected(base::PathErr("read", path_, errno));
  }
}

base::Result<std::string> OpenFile::ReadAtFull(int64_t off, size_t n) const {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // pread leaves the file position alone, so samples can be taken at any point without
    // disturbing Seek and Read.
    ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(off + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PathErr("read", path_, errno));
    }
    // The file ends before off + n, for example after a truncation; without this error the loop
    // would never finish.
    if (got == 0) return base::Unexpected(base::PathErr("read", path_, base::NewError("EOF")));
    done += static_cast<size_t>(got);
  }
  return out;
}

Samples Boundary(const OpenFile& f, int64_t length) {
  // For a length of 300 the head is bytes 0 to 255 and the tail bytes 44 to 299; at 256 or below
  // both hold the whole range.
  const int64_t n = std::min(length, kBoundarySampleBytes);
  if (n <= 0) return {};
  auto head = f.ReadAtFull(0, static_cast<size_t>(n));
  auto tail = f.ReadAtFull(length - n, static_cast<size_t>(n));
  if (!head || !tail) return {};
  return Samples{std::move(*head), std::move(*tail)};
}

bool MatchesBoundary(const OpenFile& f, int64_t offset, const Samples& saved) {
  if (offset == 0) return true;
  // Empty samples for a positive offset mean that Boundary could not read them; without this test
  // a second failed read would compare equal to the first.
  if (saved.head.empty()) return false;
  Samples now = Boundary(f, offset);
  return now.head == saved.head && now.tail == saved.tail;
}

base::Result<FeedResult> FeedLines(OpenFile& f, int64_t offset, int64_t limit,
                                   const std::function<base::Status(std::string_view)>& feed) {
  // Only fed bytes move the offset. From offset 0, an 8-byte line {"a":1} with its newline,
  // followed by the 5 bytes {"b": gives 8, so the next read gets the unfinished line from its
  // first byte.
  FeedResult res{.offset = offset};
  std::string pending;  // the bytes read after the last newline
  char buf[kReadBufferBytes];
  int64_t left = limit;
  while (left > 0) {
    // Does not ask beyond limit: Cache derives it from the size Stat gave, so lines appended
    // during the read wait for the next one.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
    VELNOR_ASSIGN_OR_RETURN(size_t got, f.Read(buf, want));
    if (got == 0) break;
    left -= static_cast<int64_t>(got);
    std::string_view chunk(buf, got);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      std::string_view rest = chunk.substr(0, nl + 1);
      chunk.remove_prefix(nl + 1);
      // A line lying whole in the buffer is fed as a view into buf, which the next Read
      // overwrites; feed must copy what it keeps.
      if (pending.empty()) {
        VELNOR_RETURN_IF_ERROR(feed(rest));
        res.offset += static_cast<int64_t>(rest.size());
      } else {
        pending.append(rest);
        VELNOR_RETURN_IF_ERROR(feed(pending));
        res.offset += static_cast<int64_t>(pending.size());
        pending.clear();
      }
    }
  }
  // A cut-off piece can still be valid JSON, such as 12 out of 123, so fed_partial tells Cache not
  // to continue from this state.
  if (!pending.empty() && ValidJSON(pending)) {
    VELNOR_RETURN_IF_ERROR(feed(pending));
    res.offset += static_cast<int64_t>(pending.size());
    res.fed_partial = true;
  }
  return res;
}

}  // namespace internal

bool Complete(std::string_view path, int64_t offset) {
  if (offset == 0) return true;
  auto f = internal::OpenFile::Open(std::string(path));
  if (!f) return false;
  // An offset past the end makes ReadAtFull fail, which counts as incomplete.
  auto byte = f->ReadAtFull(offset - 1, 1);
  return byte && (*byte)[0] == '\n';
}

base::Status ForEachJSONLLine(int fd, std::string_view path,
                              const std::function<base::Result<bool>(std::string_view)>& visit) {
  std::array<char, 4096> buf;
  std::string line;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PathErr("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      auto go_on = visit(line);
      if (!go_on) return base::Unexpected(go_on.error());
      // The descriptor is left up to a buffer beyond the last line visited, as the rest of the
      // chunk has already been read.
      if (!*go_on) return {};
      line.clear();
    }
  }
  if (!line.empty()) {
    auto go_on = visit(line);
    if (!go_on) return base::Unexpected(go_on.error());
  }
  return {};
}

base::Result<std::vector<JSONLFile>> SortedJSONLFiles(
    const base::Context& ctx, const std::string& root,
    const std::function<bool(const std::string& path)>& skip) {
  std::vector<JSONLFile> out;
  std::vector<std::string> dirs{root};
  while (!dirs.empty()) {
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    std::string dir = std::move(dirs.back());
    dirs.pop_back();
    auto entries = base::ReadDir(dir);
    if (!entries) {
      if (apperr::IsPermission(entries.error())) {
        return base::Unexpected(apperr::Wrap("walk", dir, entries.error()));
      }
      continue;
    }
    for (const base::FileInfo& e : *entries) {
      std::string path = base::paths::Join({dir, e.name});
      if (e.is_dir) {  // Lstat's: links to directories are not entered
        dirs.push_back(std::move(path));
        continue;
      }
      if (base::paths::Ext(e.name) != ".jsonl" || (skip && skip(path))) continue;
      auto info = base::Stat(path);
      if (!info) {
        if (apperr::IsPermission(info.error())) {
          return base::Unexpected(apperr::Wrap("stat", path, info.error()));
        }
        continue;
      }
      // Only regular files: opening a pipe would wait for a writer.
      if (!info->is_regular) continue;
      out.push_back(
          {.path = std::move(path), .updated_at = base::Time::FromUnixNanos(info->mtime_ns)});
    }
  }
  std::sort(out.begin(), out.end(), [](const JSONLFile& a, const JSONLFile& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.path > b.path;
  });
  return out;
}

base::Result<FileCursor> ExternalSessionFileCursor(const std::string& path,
                                                   const types::ExternalSessionCursor& prev) {
  auto info = base::Stat(path);
  if (!info) return base::Unexpected(info.error());
  FileCursor out;
  out.cursor.source_path = base::paths::Clean(path);
  out.cursor.mod_time_unix_nano = info->mtime_ns;
  // An unfinished last line gives 0, and so does an empty file; since unchanged needs an offset
  // above 0, neither is ever reported as unchanged.
  out.cursor.offset = Complete(path, info->size) ? info->size : 0;
  out.unchanged =
      prev.offset > 0 && base::paths::Clean(prev.source_path) == out.cursor.source_path &&
      prev.offset == out.cursor.offset && prev.mod_time_unix_nano == out.cursor.mod_time_unix_nano;
  return out;
}

}  // namespace velnor::agent::historycache
