// Unpacking a release archive (gzip-compressed tar or zip) with every entry's target checked
// before anything is written: only regular files and directories, never outside the
// destination.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <type_traits>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/update/internal/update_internal.h"

namespace velnor::update::internal {
namespace {

// libarchive, and the dozen libraries it needs in turn (ICU among them), are loaded when an
// update unpacks its archive: linked in, loading them took a third of every start of the
// service before its first answer.
#define VELNOR_ARCHIVE_FUNCTIONS(X)   \
  X(archive_read_new)                 \
  X(archive_read_free)                \
  X(archive_read_support_format_zip)  \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar)  \
  X(archive_read_open_filename)       \
  X(archive_read_next_header)         \
  X(archive_read_data_block)          \
  X(archive_error_string)             \
  X(archive_entry_pathname)           \
  X(archive_entry_filetype)           \
  X(archive_entry_hardlink)           \
  X(archive_entry_perm)

// Holds one pointer for each name in the list above, typed by decltype from libarchive's own
// header, so a wrongly typed call does not compile. decltype never evaluates its operand, so
// naming the functions here makes no link-time reference to the library.
struct ArchiveAPI {
#define VELNOR_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  VELNOR_ARCHIVE_FUNCTIONS(VELNOR_ARCHIVE_MEMBER)
#undef VELNOR_ARCHIVE_MEMBER
};
struct LoadedArchiveAPI {
  ArchiveAPI api;
  std::string error;  // why it could not be loaded; empty when it was
};
// The static local is filled by the first call and is initialized once even when threads race for
// it. A failure is kept as well: later calls return the same error without another attempt. The
// library handle is not closed, so the pointers stay valid until the process ends.
const LoadedArchiveAPI& Libarchive() {
  static const LoadedArchiveAPI loaded = [] {
    LoadedArchiveAPI l;
    // RTLD_NOW resolves the library's undefined functions here, so a missing dependency shows up
    // as a load error and not halfway through an archive. RTLD_LOCAL keeps its symbols out of the
    // lookup of libraries loaded later.
    void* lib = ::dlopen(VELNOR_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = ::dlerror();
      l.error = e != nullptr ? e : "cannot load " VELNOR_LIBARCHIVE_SONAME;
      return l;
    }
    // fn is a reference to one member of l.api, so its type must lose the reference before it can
    // be the target of the cast. Loading goes on after a missing function, but the error names
    // just the first one.
    auto load = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (fn == nullptr && l.error.empty()) l.error = std::string(name) + " not found";
    };
#define VELNOR_ARCHIVE_LOAD(name) load(l.api.name, #name);
    VELNOR_ARCHIVE_FUNCTIONS(VELNOR_ARCHIVE_LOAD)
#undef VELNOR_ARCHIVE_LOAD
    return l;
  }();
  return loaded;
}
#undef VELNOR_ARCHIVE_FUNCTIONS

// The api pointer must outlive the handle; Extract passes the table inside Libarchive()'s static.
// archive_read_free also closes the archive file.
struct ArchiveCloser {
  const ArchiveAPI* api;
  void operator()(struct archive* a) const { api->archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// The text belongs to the handle, so this must run before the handle is freed. libarchive may have
// no text for an error, hence the fallback.
base::Error ArchiveError(const ArchiveAPI& ar, struct archive* a, std::string_view archive_path) {
  const char* text = ar.archive_error_string(a);
  return base::Errorf("read archive %s: %s", archive_path,
                      text != nullptr ? text : "unknown error");
}

base::Error TooLarge(uint64_t limit) {
  return base::Errorf("archive exceeds size limit: %d bytes", limit);
}

// Writes the entry's data to target; *left is what the whole archive may still write.
base::Status WriteEntryFile(const ArchiveAPI& ar, struct archive* a, const std::string& target,
                            mode_t mode, std::string_view archive_path, uint64_t limit,
                            uint64_t* left) {
  // An archive may list a file without listing its directories first, so the parents are made
  // here.
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(base::paths::Dir(target), 0755));
  // O_NOFOLLOW makes the open fail when the last part of target is a symbolic link. O_TRUNC lets a
  // repeated name replace the earlier content. The process's umask still applies to mode.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Unexpected(base::PathErr("open", target, errno));
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  base::Status st;
  for (;;) {
    // buf points into libarchive's own memory and holds until the next read from the archive, so
    // each block is written out before the loop goes round.
    const int r = ar.archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall as they get worse: a warning still delivers data and is accepted,
    // anything below it is a failure.
    if (r < ARCHIVE_WARN) {
      st = base::Unexpected(ArchiveError(ar, a, archive_path));
      break;
    }
    // A block beyond the limit (also a sparse one far out) or more bytes than the archive may
    // still write end the unpacking: a small archive must not fill the disk.
    if (offset < 0 || static_cast<uint64_t>(offset) > limit || size > *left) {
      st = base::Unexpected(TooLarge(limit));
      break;
    }
    *left -= size;
    // Blocks of a sparse file skip its holes, so each one is placed by its offset; the gap reads
    // back as zeros.
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      st = base::Unexpected(base::PathErr("seek", target, errno));
      break;
    }
    const char* p = static_cast<const char*>(buf);
    // write may take less than it was given, so p and size move on by what was really written.
    while (size > 0) {
      const ssize_t w = ::write(fd, p, size);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = base::Unexpected(base::PathErr("write", target, errno));
        // This leaves just the inner loop; the check of st after it ends the outer one.
        break;
      }
      p += w;
      size -= static_cast<size_t>(w);
    }
    if (!st) break;
  }
  // Some file systems report a failed write as late as close, so its result counts, unless an
  // earlier error already explains the failure.
  if (::close(fd) != 0 && st) st = base::Unexpected(base::PathErr("close", target, errno));
  return st;
}

// Makes one pass over the archive, checking and writing entry by entry. When an entry is refused,
// those before it are already in dest and stay there.
base::Status Extract(const std::string& archive_path, const std::string& dest, bool zip,
                     uint64_t limit) {
  const LoadedArchiveAPI& lib = Libarchive();
  if (!lib.error.empty()) {
    return base::Unexpected(base::Errorf("read archive %s: %s", archive_path, lib.error));
  }
  const ArchiveAPI& ar = lib.api;
  uint64_t left = limit;
  // The handle is freed on each return below, early ones included.
  ArchivePtr a(ar.archive_read_new(), ArchiveCloser{&ar});
  // libarchive recognizes just the formats enabled here, so zip content under a .tar.gz name is
  // not unpacked as a zip.
  if (zip) {
    ar.archive_read_support_format_zip(a.get());
  } else {
    ar.archive_read_support_filter_gzip(a.get());
    ar.archive_read_support_format_tar(a.get());
  }
  if (ar.archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return base::Unexpected(ArchiveError(ar, a.get(), archive_path));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = ar.archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return base::Unexpected(ArchiveError(ar, a.get(), archive_path));
    const char* raw = ar.archive_entry_pathname(entry);
    // The name is copied because libarchive reuses the entry for the next header. A missing name
    // becomes empty, which SafeArchiveTarget refuses.
    const std::string name = base::Trimmed(raw != nullptr ? raw : "");
    const mode_t type = ar.archive_entry_filetype(entry);
    // A hard link carries the type of the file it names; it is a link all the same.
    const bool link = type == AE_IFLNK || ar.archive_entry_hardlink(entry) != nullptr;
    // For a zip this comes before the name check, so a link called "../link" is reported as a link
    // and not as an unsafe path. A tar link has its name checked first and is refused further
    // down.
    if (zip && link) {
      return base::Unexpected(base::Errorf("unsupported zip symlink entry: %s", name));
    }
    VELNOR_ASSIGN_OR_RETURN(std::string target, SafeArchiveTarget(dest, name));
    // Directories get 0755 whatever mode the archive gives, so files can still be created inside
    // them.
    if (type == AE_IFDIR && !link) {
      VELNOR_RETURN_IF_ERROR(base::MkdirAll(target, 0755));
      continue;
    }
    // Links, devices, pipes and other special types end the whole unpacking; they are not skipped.
    if (type != AE_IFREG || link) {
      if (zip) return base::Unexpected(base::Errorf("unsupported zip entry type for %s", name));
      return base::Unexpected(base::Errorf("unsupported tar entry type for %s", name));
    }
    // The mask drops the setuid, setgid and sticky bits an archive might carry.
    const mode_t mode = ar.archive_entry_perm(entry) & 0777;
    // left is shared by all entries, which makes the limit one for the whole archive and not one
    // per file.
    VELNOR_RETURN_IF_ERROR(WriteEntryFile(ar, a.get(), target, mode, archive_path, limit, &left));
  }
}

}  // namespace

// Works on the path's text and checks it twice: the cleaned name by itself, then the joined
// result. With dest "/d", "a/./b/../c" gives "/d/a/c".
base::Result<std::string> SafeArchiveTarget(const std::string& dest, std::string_view raw_name) {
  const std::string name = base::Trimmed(raw_name);
  if (name.empty()) return base::Unexpected(base::NewError("empty archive entry name"));
  if (base::paths::IsAbs(name)) {
    return base::Unexpected(base::Errorf("unsafe absolute archive entry: %s", name));
  }
  const std::string cleaned = base::paths::Clean(name);
  // Clean has folded inner ".." parts, so one that climbs out can stand just at the front:
  // "velnor_v1/../../escaped" becomes "../escaped". A name such as "..x/y" passes, because the
  // slash is part of the test. "." would be the destination itself and is refused too.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return base::Unexpected(base::Errorf("unsafe archive entry path: %s", name));
  }
  VELNOR_ASSIGN_OR_RETURN(std::string abs_dest, base::paths::Abs(dest));
  const std::string target = base::paths::Join({abs_dest, cleaned});
  // The joined path must lead back to something strictly below abs_dest; a Rel that fails counts
  // as an escape.
  auto rel = base::paths::Rel(abs_dest, target);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || base::paths::IsAbs(*rel)) {
    return base::Unexpected(base::Errorf("archive entry escapes destination: %s", name));
  }
  return target;
}

base::Status ExtractArchive(const std::string& archive, const std::string& dest,
                            uint64_t max_bytes) {
  // The ending alone picks the format, and case matters: "a.TAR.GZ" is refused without opening the
  // file.
  if (archive.ends_with(".tar.gz")) return Extract(archive, dest, false, max_bytes);
  if (archive.ends_with(".zip")) return Extract(archive, dest, true, max_bytes);
  return base::Unexpected(
      base::Errorf("unsupported archive format: %s", base::paths::Base(archive)));
}

base::Result<std::string> FindPackageDir(const std::string& extract_dir) {
  VELNOR_ASSIGN_OR_RETURN(std::vector<base::FileInfo> entries, base::ReadDir(extract_dir));
  for (const base::FileInfo& e : entries) {
    // The first match in ReadDir's order wins. A plain file with the prefix does not count.
    if (e.is_dir && e.name.starts_with("velnor_")) return base::paths::Join({extract_dir, e.name});
  }
  return base::Unexpected(base::NewError("unexpected archive structure"));
}

}  // namespace velnor::update::internal
