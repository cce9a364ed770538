// Directory listing and file reading through a root's path rules: whole files, or chunks that
// start and end on character boundaries, with the text encoding recognised.
#include "server/internal/fs/read.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>

#include "lib/base/buffer_pool.h"
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/json_text.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/fs/listing.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/text.h"
#include "server/internal/fs/text_internal.h"

namespace velnor::fs {

namespace paths = base::paths;
using base::Result;
using base::Status;
using base::Unexpected;

const base::Error kErrCursorNegative = base::NewError("cursor must be non-negative");
const base::Error kErrInvalidReadMode = base::NewError("invalid read mode");
const base::Error kErrPathIsDirectory = base::NewError("path is a directory");
const base::Error kErrFileTooLargeFull = base::NewError("file is too large for full read");
const base::Error kErrNotRegularFile = base::NewError("not a regular file");

namespace {

// pread of up to n bytes at off until n bytes or the end; an error only when nothing usable came.
Result<std::string> ReadAt(int fd, const std::string& path, int64_t off, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, off + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Unexpected(base::PathErr("read", path, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Whether the bytes just before and after the cursor (a window of up to 64 + 4 bytes, less a
// character cut off at either edge) are valid UTF-8.
bool ReadsAsUTF8Around(int fd, const std::string& path, int64_t cursor) {
  constexpr int64_t kBefore = 64;
  int64_t start = std::max<int64_t>(0, cursor - kBefore);
  auto window = ReadAt(fd, path, start, static_cast<size_t>(cursor - start) + 4);
  if (!window) return false;
  std::string_view w = *window;
  if (start > 0) {
    for (int i = 0; i < 3 && !w.empty() && (static_cast<unsigned char>(w[0]) & 0xC0) == 0x80; ++i) {
      w.remove_prefix(1);
    }
  }
  if (base::ValidUTF8(w)) return true;
  size_t tail = IncompleteUTF8TailStart(w);
  return tail != std::string_view::npos;
}

// Moves a cursor (> 0) to the start of a character, as the file's encoding has them.
int64_t AlignCursor(int fd, const std::string& path, int64_t cursor, int64_t size, bool text_like,
                    ByteOrderMark bom) {
  if (!text_like) return cursor;
  if (cursor >= size) return size;
  if (bom == ByteOrderMark::kUTF16LE || bom == ByteOrderMark::kUTF16BE) {
    if (cursor < 2) return 2;
    return cursor - cursor % 2;
  }
  if (bom == ByteOrderMark::kUTF8 && cursor < 3) cursor = 3;

  // Forward past continuation bytes to the next UTF-8 character start, unless every byte read is
  // one. Only where the bytes around the cursor read as UTF-8: in GB18030 text a character may
  // well begin with a byte of that form, and skipping it would lose the character.
  auto head = ReadAt(fd, path, cursor, 4);
  if (!head) return cursor;
  if (ReadsAsUTF8Around(fd, path, cursor)) {
    size_t skip = 0;
    while (skip < head->size() && (static_cast<unsigned char>((*head)[skip]) & 0xC0) == 0x80) {
      ++skip;
    }
    if (skip < head->size()) cursor += static_cast<int64_t>(skip);
  }

  for (int64_t pos = cursor; pos < cursor + 4; ++pos) {
    if (pos >= size) return size;
    auto bytes = ReadAt(fd, path, pos, 4);
    if (!bytes) return cursor;
    GBCharInfo c = GB18030CharAt(*bytes);
    if (bytes->empty() || c.kind != GBChar::kInvalid) return pos;
  }
  return cursor;
}

}  // namespace

template <class V>
void Describe(V& v, Entry& r) {
  v.Field("name", r.name);
  v.Field("path", r.path);
  v.Field("is_dir", r.is_dir);
  v.OmitEmpty("is_symlink", r.is_symlink);
  v.Field("size", r.size);
  v.Field("mtime", r.mtime);
}

template <class V>
void Describe(V& v, ReadResult& r) {
  v.OmitEmpty("revision", r.revision);
  v.Field("path", r.path);
  v.Field("name", r.name);
  v.Field("content", r.content);
  v.Field("encoding", r.encoding);
  v.Field("truncated", r.truncated);
  v.Field("next_cursor", r.next_cursor);
  v.Field("size", r.size);
  v.Field("ext", r.ext);
  v.Field("mime", r.mime);
  v.Field("mtime", r.mtime);
  v.OmitEmpty("root", r.root);
  v.OmitEmpty("file_meta", r.file_meta);
}

VELNOR_JSON_WRITER(Entry);
VELNOR_JSON_WRITER(ReadResult);

Result<EntryList> ListDirectory(const RootInfo& root, std::string_view dir) {
  VELNOR_ASSIGN_OR_RETURN(std::string rel, root.NormalizePath(dir));
  VELNOR_ASSIGN_OR_RETURN(std::string abs, root.ResolvePath(dir));

  int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(apperr::Wrap("list", abs, base::PathErr("open", abs, errno)));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Unexpected(apperr::Wrap("list", abs, base::PathErr("fdopendir", abs, err)));
  }
  EntryList out;
  out.dir_ = std::move(rel);
  base::Error failure;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) failure = base::PathErr("readdirent", abs, errno);
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that cannot be looked at (removed meanwhile, say) is left out.
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    EntryList::Item it;
    it.is_symlink = S_ISLNK(st.st_mode);
    if (it.is_symlink) {
      struct stat target {};
      if (::fstatat(fd, de->d_name, &target, 0) == 0) st = target;
    }
    it.name_at = static_cast<uint32_t>(out.names_.size());
    it.name_len = static_cast<uint32_t>(name.size());
    out.names_.append(name);
    it.is_dir = S_ISDIR(st.st_mode);
    it.size = st.st_size;
    it.mtime_sec = st.st_mtim.tv_sec;
    it.mtime_nsec = st.st_mtim.tv_nsec;
    out.items_.push_back(it);
  }
  ::closedir(d);
  if (failure) return Unexpected(apperr::Wrap("list", abs, failure));
  out.Sort();
  return out;
}

Result<std::vector<Entry>> RootInfo::ListEntries(std::string_view dir) const {
  VELNOR_ASSIGN_OR_RETURN(EntryList list, ListDirectory(*this, dir));
  std::vector<Entry> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) out.push_back(list.at(i));
  return out;
}

void EntryList::Sort() {
  std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return Name(a) < Name(b);
  });
}

namespace {

void AppendPath(std::string_view dir, std::string_view name, std::string* out) {
  if (dir != ".") {
    out->append(dir);
    out->push_back('/');
  }
  out->append(name);
}

base::Time MTime(int64_t sec, int64_t nsec) { return base::Time::FromUnix(sec, nsec); }

}  // namespace

Entry EntryList::at(size_t i) const {
  const Item& it = items_[i];
  Entry e;
  e.name = std::string(Name(it));
  AppendPath(dir_, e.name, &e.path);
  e.is_dir = it.is_dir;
  e.is_symlink = it.is_symlink;
  e.size = it.size;
  e.mtime = MTime(it.mtime_sec, it.mtime_nsec).Format();
  return e;
}

void EntryList::AppendJSON(std::string* out, bool escape_html) const {
  // About 80 bytes of keys, numbers and time per entry, and the name twice.
  out->reserve(out->size() + 2 + items_.size() * 96 + names_.size() * 2 +
               items_.size() * (dir_.size() + 1));
  out->push_back('[');
  std::string path;
  char digits[24];
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    if (i > 0) out->push_back(',');
    out->append(R"({"name":)");
    base::json::AppendQuoted(out, Name(it), escape_html);
    out->append(R"(,"path":)");
    path.clear();
    AppendPath(dir_, Name(it), &path);
    base::json::AppendQuoted(out, path, escape_html);
    out->append(it.is_dir ? R"(,"is_dir":true)" : R"(,"is_dir":false)");
    if (it.is_symlink) out->append(R"(,"is_symlink":true)");
    out->append(R"(,"size":)");
    const auto n = std::to_chars(digits, digits + sizeof(digits), it.size);
    out->append(digits, n.ptr);
    out->append(R"(,"mtime":")");
    out->append(MTime(it.mtime_sec, it.mtime_nsec).Format());
    out->append(R"("})");
  }
  out->push_back(']');
}

namespace {

// A file (not a directory) named through the root's path rules.
struct LocatedFile {
  std::string rel;  // root-relative, "/" separators
  std::string abs;
  base::FileInfo info;
};

Result<LocatedFile> LocateFile(const RootInfo& root, std::string_view path) {
  VELNOR_ASSIGN_OR_RETURN(std::string rel, root.NormalizePath(path));
  VELNOR_ASSIGN_OR_RETURN(std::string abs, root.ResolvePath(path));
  auto info = base::Stat(abs);
  if (!info) return Unexpected(apperr::Wrap("stat", abs, info.error()));
  if (info->is_dir) return Unexpected(kErrPathIsDirectory);
  return LocatedFile{std::move(rel), std::move(abs), std::move(*info)};
}

// Only a regular file is opened: a FIFO would block the open and every read, a device (a link to
// /dev/zero) would never end.
Result<File> OpenForReading(const LocatedFile& located) {
  if (!located.info.is_regular) return Unexpected(kErrNotRegularFile);
  auto file = OpenRegularFile(located.abs);
  if (!file) {
    if (base::Is(file.error(), kErrNotRegularFile)) return Unexpected(file.error());
    return Unexpected(apperr::Wrap("open", located.abs, file.error()));
  }
  return std::move(*file);
}

}  // namespace

Result<StatResult> RootInfo::StatFile(std::string_view path) const {
  VELNOR_ASSIGN_OR_RETURN(LocatedFile f, LocateFile(*this, path));
  return StatResult{std::move(f.info), std::move(f.rel)};
}

Result<OpenedFile> RootInfo::OpenFile(std::string_view path) const {
  VELNOR_ASSIGN_OR_RETURN(LocatedFile f, LocateFile(*this, path));
  VELNOR_ASSIGN_OR_RETURN(File file, OpenForReading(f));
  return OpenedFile{std::move(file), std::move(f.info), std::move(f.rel)};
}

Result<ReadResult> RootInfo::ReadFile(std::string_view path, int64_t limit, int64_t cursor,
                                      std::string_view mode) const {
  if (cursor < 0) return Unexpected(kErrCursorNegative);
  if (mode.empty()) mode = kReadModeIncremental;
  if (mode != kReadModeIncremental && mode != kReadModeFull) {
    return Unexpected(kErrInvalidReadMode);
  }
  bool full = mode == kReadModeFull;
  if (!full && limit <= 0) limit = kDefaultReadLimit;

  VELNOR_ASSIGN_OR_RETURN(LocatedFile located, LocateFile(*this, path));
  VELNOR_ASSIGN_OR_RETURN(File file, OpenForReading(located));
  const std::string& rel = located.rel;
  const std::string& abs = located.abs;
  const base::FileInfo& info = located.info;
  const int fd = file.fd();

  std::string ext = paths::Ext(abs);
  bool text_like = IsTextLikeExt(ext);
  ByteOrderMark bom = ByteOrderMark::kNone;
  if (auto head = ReadAt(fd, abs, 0, 3)) bom = DetectByteOrderMark(*head);

  if (cursor > 0) {
    cursor = AlignCursor(fd, abs, cursor, info.size, text_like, bom);
    if (::lseek(fd, cursor, SEEK_SET) < 0) {
      return Unexpected(apperr::Wrap("read", abs, base::PathErr("seek", abs, errno)));
    }
  }

  std::string data;
  if (full) {
    if (info.size > kMaxFullReadBytes) return Unexpected(kErrFileTooLargeFull);
    auto got = base::ReadFd(fd, abs, static_cast<size_t>(kMaxFullReadBytes) + 1);
    if (!got) return Unexpected(apperr::Wrap("read", abs, got.error()));
    if (static_cast<int64_t>(got->size()) > kMaxFullReadBytes) {
      return Unexpected(kErrFileTooLargeFull);
    }
    data = std::move(*got);
  } else {
    // A page of a large file is a megabyte: its buffer is a kept one, which the reply gives back
    // once the page is quoted.
    const int64_t left = std::max<int64_t>(0, info.size - cursor);
    auto got = base::ReadFd(fd, abs, static_cast<size_t>(limit),
                            base::TakeBuffer(static_cast<size_t>(std::min(limit, left + 1))));
    if (!got) return Unexpected(apperr::Wrap("read", abs, got.error()));
    data = std::move(*got);
  }

  // Whether the bytes read reach the end of the file: an incomplete character cut off there is
  // not followed by more of it, and a client paging until the end must get there.
  bool reached_end = cursor + static_cast<int64_t>(data.size()) >= info.size;
  // The one pass over the bytes: how far they are valid UTF-8 tells where a character cut off
  // at the end starts, and whether the text is UTF-8 at all.
  const size_t valid = base::ValidUTF8Prefix(data);
  const size_t keep = TrimIncompleteTail(data, text_like, bom, valid);
  // What is kept is valid UTF-8 when it ends inside the valid prefix on a character's start.
  const bool utf8 =
      keep == valid || (keep < valid && (static_cast<unsigned char>(data[keep]) & 0xC0) != 0x80);
  data.resize(keep);

  ReadResult r;
  r.path = rel;
  r.name = paths::Base(abs);
  r.next_cursor = cursor + static_cast<int64_t>(data.size());
  r.truncated = !full && !reached_end;
  if (utf8) {
    r.content = std::move(data);
    r.encoding = "utf-8";
  } else if (auto text = TryDecodeText(data, ext)) {
    r.content = std::move(text->text);
    r.encoding = std::move(text->encoding);
  } else {
    r.encoding = "binary";
  }
  if (!utf8) base::GiveBackBuffer(std::move(data));
  r.size = info.size;
  r.ext = ext;
  r.mime = std::string(MimeTypeByExtension(ext));
  r.mtime = base::Time::FromUnixNanos(info.mtime_ns);
  return r;
}

}  // namespace velnor::fs
