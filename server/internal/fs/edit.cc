// Revision-guarded editing: a small text file is read with the SHA-256 digest of its bytes and
// replaced only while that digest still holds, whole, by a rename after the new content was
// flushed to the disk.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/root_internal.h"
#include "server/internal/fs/text.h"

namespace velnor::fs {

namespace paths = base::paths;
using base::Result;
using base::Status;
using base::Unexpected;

// Covers each reason a path or text does not qualify: the path leaves the root, the target is not
// a regular file, or the bytes are not plain UTF-8 text.
const base::Error kErrFileNotEditable = base::NewError("file_not_editable");
const base::Error kErrFileEditTooLarge = base::NewError("file_edit_too_large");
const base::Error kErrFileEditConflict = base::NewError("file_edit_conflict");
const base::Error kErrBaseRevisionRequired = base::NewError("base_revision required");

namespace {

// Used both to create temporary files and to find stale ones, so the two must keep the same
// prefix.
constexpr std::string_view kEditTempPrefix = ".velnor-edit-";

// Valid UTF-8 without control bytes other than tab, line feed, form feed and carriage return.
bool ValidEditableText(std::string_view s) {
  for (char ch : s) {
    // Where char is signed, a byte such as 0xD6 would be negative and pass for a control byte; the
    // cast keeps multi-byte UTF-8 acceptable.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1F)) return false;
  }
  return base::ValidUTF8(s);
}

// The digest is taken over the raw bytes and compared as text, so a change of line endings alone
// gives a new revision.
std::string TextRevision(std::string_view data) { return base::SHA256Hex(data); }

struct EditablePath {
  std::string real;  // links resolved
  std::string rel;   // root-relative, "/" separators
};

// Keeps two names for one file: real, with links resolved, is what gets locked, read and replaced,
// while rel is the name reported back to the caller. A path that does not exist fails in
// EvalSymlinks, so editing cannot create files.
Result<EditablePath> ResolveEditablePath(const RootInfo& root, std::string_view path) {
  VELNOR_ASSIGN_OR_RETURN(std::string rel, root.NormalizePath(path));
  VELNOR_ASSIGN_OR_RETURN(std::string abs, root.ResolvePath(path));
  VELNOR_ASSIGN_OR_RETURN(std::string real, paths::EvalSymlinks(abs));
  // The root may itself be reached through a link, so both sides are resolved before they are
  // compared.
  VELNOR_ASSIGN_OR_RETURN(std::string real_root, paths::EvalSymlinks(root.root_path));
  auto inside = paths::Rel(real_root, real);
  // With the root at /srv/app, a link to /srv/other/x gives "../other/x" and is refused. Testing
  // for "../" rather than ".." leaves a file named "..notes" inside the root editable.
  if (!inside || *inside == ".." || inside->starts_with("../")) {
    return Unexpected(kErrFileNotEditable);
  }
  return EditablePath{std::move(real), std::move(rel)};
}

struct EditableBytes {
  std::string data;
  base::FileInfo info;
};

Result<EditableBytes> ReadEditableBytes(const std::string& real) {
  VELNOR_ASSIGN_OR_RETURN(base::FileInfo info, base::Stat(real));
  if (!info.is_regular) return Unexpected(kErrFileNotEditable);
  // A cheap refusal from the status alone, before a buffer is allocated; the size is checked again
  // after the read because the file may grow in between.
  if (info.size > kMaxEditableBytes) return Unexpected(kErrFileEditTooLarge);
  // Checked again on the open file: a FIFO put in its place meanwhile must not block the read.
  auto opened = OpenRegularFile(real);
  if (!opened) {
    if (base::Is(opened.error(), kErrNotRegularFile)) return Unexpected(kErrFileNotEditable);
    return Unexpected(opened.error());
  }
  File f = std::move(*opened);
  // One byte more than the limit: a file of exactly kMaxEditableBytes fits, and a larger one shows
  // itself by filling the extra byte instead of being cut off silently.
  std::string data(static_cast<size_t>(kMaxEditableBytes) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    auto n = f.Read(data.data() + got, data.size() - got);
    if (!n) return Unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  if (static_cast<int64_t>(got) > kMaxEditableBytes) return Unexpected(kErrFileEditTooLarge);
  if (!ValidEditableText(data)) return Unexpected(kErrFileNotEditable);
  return EditableBytes{std::move(data), std::move(info)};
}

ReadResult EditableResult(const RootInfo& root, const std::string& rel, std::string content,
                          int64_t mtime_ns) {
  ReadResult r;
  // The digest and the sizes must be taken before content is moved into the result at the end.
  r.revision = TextRevision(content);
  r.root = root.id;
  r.path = rel;
  r.name = paths::Base(rel);
  r.encoding = "utf-8";
  r.truncated = false;
  r.next_cursor = static_cast<int64_t>(content.size());
  r.size = r.next_cursor;
  r.ext = paths::Ext(rel);
  r.mime = std::string(MimeTypeByExtension(r.ext));
  r.mtime = base::Time::FromUnixNanos(mtime_ns);
  r.content = std::move(content);
  return r;
}

}  // namespace

Result<ReadResult> RootInfo::ReadEditableFile(std::string_view path) const {
  VELNOR_ASSIGN_OR_RETURN(EditablePath target, ResolveEditablePath(*this, path));
  // Locked by the resolved path, so a link and its target share one lock, and a reader here waits
  // for a save of the same file to finish.
  std::lock_guard<std::mutex> lock(MetaFileLock(target.real));
  VELNOR_ASSIGN_OR_RETURN(EditableBytes bytes, ReadEditableBytes(target.real));
  return EditableResult(*this, target.rel, std::move(bytes.data), bytes.info.mtime_ns);
}

// Checks the request first, then the file, prepares the new content in a temporary file, checks
// the file once more and renames. Until the rename, a failure leaves the old file as it was.
Result<ReadResult> RootInfo::WriteEditableFile(std::string_view path, std::string_view content,
                                               std::string_view base_revision) const {
  if (base_revision.empty()) return Unexpected(kErrBaseRevisionRequired);
  if (static_cast<int64_t>(content.size()) > kMaxEditableBytes) {
    return Unexpected(kErrFileEditTooLarge);
  }
  if (!ValidEditableText(content)) return Unexpected(kErrFileNotEditable);
  VELNOR_ASSIGN_OR_RETURN(EditablePath target, ResolveEditablePath(*this, path));
  std::lock_guard<std::mutex> lock(MetaFileLock(target.real));

  VELNOR_ASSIGN_OR_RETURN(EditableBytes present, ReadEditableBytes(target.real));
  if (TextRevision(present.data) != base_revision) return Unexpected(kErrFileEditConflict);
  // Only the permission bits are carried over; set-id and sticky bits are not.
  mode_t perm = present.info.mode & 0777;
  // A file with no write bit at all is refused here even for a user such as root, for whom the
  // open below would succeed.
  if ((perm & 0222) == 0) return Unexpected(base::PathErr("open", target.real, EACCES));
  // Proves the file can be written before anything is prepared for it.
  int probe = ::open(target.real.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) return Unexpected(base::PathErr("open", target.real, errno));
  ::close(probe);

  // An edit killed before its rename left its temporary file next to the one it edited.
  base::RemoveStaleTempFiles(paths::Dir(target.real), kEditTempPrefix);
  // Created in the target's own directory because rename cannot cross file systems.
  VELNOR_ASSIGN_OR_RETURN(base::TempFile created,
                          base::CreateTempFile(paths::Dir(target.real), kEditTempPrefix));
  const std::string tmp = created.path;
  File f(created.fd, tmp);
  // Shared exit for failures after the temporary file exists: it closes the descriptor if still
  // open, removes the file and passes the error on.
  auto discard = [&](base::Error err) -> Result<ReadResult> {
    if (f.is_open()) (void)f.Close();
    (void)base::RemoveFile(tmp);
    return Unexpected(std::move(err));
  };

  if (auto st = f.Write(content); !st) return discard(st.error());
  // Set on the descriptor, where the umask has no effect, so the new file gets exactly the old
  // one's permission bits.
  if (::fchmod(f.fd(), perm) != 0) return discard(base::PathErr("chmod", tmp, errno));
  // Must come before the rename; otherwise a crash could leave the file's name pointing at content
  // that never reached the disk.
  if (auto st = f.Sync(); !st) return discard(st.error());
  struct stat written {};
  // Taken after the last write. A rename keeps the modification time, so the value returned to the
  // caller is that of the file now in place.
  if (::fstat(f.fd(), &written) != 0) return discard(base::PathErr("stat", tmp, errno));
  if (auto st = f.Close(); !st) return discard(st.error());

  // Someone may have replaced the file, or the link, while the new content was written.
  auto again = ResolveEditablePath(*this, path);
  if (!again) return discard(again.error());
  if (again->real != target.real) return discard(kErrFileEditConflict);
  auto now = ReadEditableBytes(target.real);
  if (!now) return discard(now.error());
  // Device and inode are compared as well as the digest, so a file swapped for another with the
  // same text still counts as a conflict.
  if (now->info.dev != present.info.dev || now->info.ino != present.info.ino ||
      TextRevision(now->data) != base_revision) {
    return discard(kErrFileEditConflict);
  }

  if (::rename(tmp.c_str(), target.real.c_str()) != 0) {
    return discard(base::LinkErr("rename", tmp, target.real, errno));
  }
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
  int64_t mtime_ns =
      static_cast<int64_t>(written.st_mtim.tv_sec) * 1000000000 + written.st_mtim.tv_nsec;
  return EditableResult(*this, target.rel, std::string(content), mtime_ns);
}

}  // namespace velnor::fs
