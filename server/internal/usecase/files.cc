// The file use cases: the file tree, reads (also of absolute paths outside the root), raw opens
// and status queries, uploads, file operations guarded against leaving the root, blank files,
// and the text editor's read and save over the root's file layer.
#include "server/internal/usecase/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <boost/json.hpp>

#include "lib/base/format.h"
#include "lib/base/json_mapping.h"
#include "lib/base/mediatype.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/fs/text.h"
#include "server/internal/fs/watcher.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/tree.h"

namespace velnor::usecase {

template <class V>
void Describe(V& v, UploadedFile& r) {
  v.Field("path", r.path);
  // Dropped from the JSON when empty. SaveUploadedFiles fills it when the metadata directory lives
  // in the home location and the saved path could be resolved.
  v.OmitEmpty("agent_path", r.agent_path);
  v.Field("name", r.name);
  v.Field("mime", r.mime);
  v.Field("size", r.size);
}

template <class V>
void Describe(V& v, FileOperationInput& r) {
  v.Field("root", r.root);
  v.Field("path", r.path);
  v.Field("action", r.action);
  v.Field("name", r.name);
  v.Field("destination", r.destination);
}

VELNOR_JSON_WRITER(UploadedFile);

// Reads the record through the FileOperationInput Describe above, so a field renamed there changes
// the accepted JSON too. Whether action, name and destination make sense together is checked
// later, in OperateFile.
base::Status FromJson(const boost::json::value& j, FileOperationInput* out) {
  return base::json::ReadRecord(j, out, "value of type FileOperationInput");
}

namespace {

namespace paths = base::paths;

base::Error PlainFileError(std::string_view text) { return base::NewError(std::string(text)); }

// Every file operation of the process runs under this lock.
std::mutex& FileOperationLock() {
  // A function-local static is built once, at first use, even when threads arrive together, and
  // every Service in the process shares it.
  static std::mutex mu;
  return mu;
}

// Where a read goes: a path inside the root, or the base name of an absolute path outside it
// read through a stand-in root of its own directory.
struct ReadTarget {
  // Relative to the root member below, not necessarily to the root the client named.
  std::string path;
  bool outside = false;
  fs::RootInfo root;
  std::string shown;  // the path as the client sees it
};

base::Result<ReadTarget> ResolveFileReadTarget(const std::string& path, const fs::RootInfo& root) {
  auto rel = root.NormalizePath(path);
  if (rel) return ReadTarget{.path = *rel, .root = root, .shown = *rel};
  if (!paths::IsAbs(path)) return base::Unexpected(rel.error());
  std::string cleaned = paths::Clean(path);
  fs::RootInfo own = fs::NewRootInfo(root.id, root.name, paths::Dir(cleaned));
  return ReadTarget{.path = paths::Base(cleaned),
                    .outside = true,
                    .root = std::move(own),
                    .shown = paths::ToSlash(cleaned)};
}

// The root and the read target of a path, after the registry guard, the root lookup and the
// "path required" check that every read-like use case starts with.
struct RootedTarget {
  fs::RootInfo root;
  ReadTarget target;
};
base::Result<RootedTarget> LookUpReadTarget(const Service& svc, const std::string& root_id,
                                            const std::string& path) {
  VELNOR_RETURN_IF_ERROR(svc.EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, svc.registry()->GetRoot(root_id));
  // Tested after the root lookup, so a request with both an unknown root and an empty path reports
  // the root.
  if (path.empty()) return base::Unexpected(fs::kErrPathRequired);
  VELNOR_ASSIGN_OR_RETURN(ReadTarget target, ResolveFileReadTarget(path, root));
  return RootedTarget{std::move(root), std::move(target)};
}

// "." and "..", blanks, and names holding a separator or NUL name no entry of a directory.
bool IsBadEntryName(std::string_view name) {
  // The length 3 is given explicitly because a view built from the bare literal would end before
  // the NUL, and names with an embedded NUL would then pass.
  return base::TrimSpace(name).empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// ".velnor/upload/<YYYY-MM-DD>" in local time.
std::string DefaultUploadDir() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, where localtime would share one static buffer
  // between threads.
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return std::string(fs::kMetaDirName) + "/upload/" + date;
}

// Lexically inside dir (or dir itself), after both were resolved.
bool Within(std::string_view p, std::string_view dir) {
  // An empty dir contains nothing. ChangeableArea relies on this: when its meta stays empty, that
  // half of the area grants no path.
  return !dir.empty() && paths::HasPrefixDir(p, dir);
}

// p with its links resolved, where p may not exist yet: its nearest existing ancestor resolved
// and the missing rest appended as it stands (what is missing is made as real directories, so
// no link of its own can lead elsewhere).
base::Result<std::string> EvalSymlinksOfMissing(const std::string& p) {
  // Climbs from p until something exists. With "/a/b" present and p "/a/b/c/d", missing collects
  // "d" and then "c", and the reverse walk below appends them as "c/d" to the resolved "/a/b".
  std::string existing = paths::Clean(p);
  std::vector<std::string> missing;
  for (;;) {
    // Lstat sees a link itself, so a dangling link counts as existing and goes to EvalSymlinks,
    // rather than being taken for a missing name that can be made as a plain directory.
    auto info = base::Lstat(existing);
    if (info) break;
    // Just "does not exist" allows climbing further; a permission error, for instance, says
    // nothing about what is there and ends the search.
    if (!base::IsNotExist(info.error())) return base::Unexpected(info.error());
    std::string parent = paths::Dir(existing);
    // The top of the tree is its own parent, so without this test the loop would never end when
    // even that is missing.
    if (parent == existing) return base::Unexpected(info.error());
    missing.push_back(paths::Base(existing));
    existing = std::move(parent);
  }
  VELNOR_ASSIGN_OR_RETURN(std::string real, paths::EvalSymlinks(existing));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) real = paths::Join({real, *it});
  return real;
}

// What the file use cases may change, with links resolved: the root, and its metadata directory
// where the file layer accepts that (not a link planted to lead elsewhere).
struct ChangeableArea {
  std::string root, meta;

  bool Contains(std::string_view p) const { return Within(p, root) || Within(p, meta); }
};

base::Result<ChangeableArea> ChangeableAreaOf(const fs::RootInfo& root) {
  ChangeableArea area;
  VELNOR_ASSIGN_OR_RETURN(std::string root_abs, root.ResolvePath("."));
  // The root is resolved as well, because the paths compared with it are resolved; a root reached
  // through a link would otherwise not contain its own files.
  VELNOR_ASSIGN_OR_RETURN(area.root, paths::EvalSymlinks(root_abs));
  // A metadata directory that is unset, refused by the file layer or impossible to resolve is no
  // error here. It leaves meta empty and the area shrinks to the root, whereas a root that fails
  // to resolve fails the call.
  if (const std::string meta = root.MetaDir(); !meta.empty() && root.CheckedMetaPath("")) {
    if (auto m = EvalSymlinksOfMissing(meta); m) area.meta = std::move(*m);
  }
  return area;
}

// A directory that files are to be made in, with links resolved: a link on the way may lead
// anywhere, so what it leads to must still lie in the changeable area ("path outside root").
base::Result<std::string> ResolveTargetDir(const fs::RootInfo& root, const std::string& abs_dir) {
  VELNOR_ASSIGN_OR_RETURN(ChangeableArea area, ChangeableAreaOf(root));
  VELNOR_ASSIGN_OR_RETURN(std::string real, EvalSymlinksOfMissing(abs_dir));
  if (!area.Contains(real)) return base::Unexpected(fs::kErrPathOutsideRoot);
  // Callers go on with this resolved path instead of the one they passed in, so that the directory
  // written to is the one that was checked.
  return real;
}

// Creates one new file in abs_dir, which must exist by now, and copies the reader into it. It
// never overwrites: a taken name leads to a numbered one. rel_dir is used just for the path
// reported back.
base::Result<UploadedFile> SaveUploadFile(const base::Context& ctx, const std::string& rel_dir,
                                          const std::string& abs_dir, const UploadFile& file,
                                          mode_t mode) {
  if (!file.reader) return base::Unexpected(PlainFileError("file reader required"));
  std::string name = internal::SanitizeUploadName(file.name);
  if (name.empty()) return base::Unexpected(PlainFileError("file name required"));
  std::string chosen, full;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // Checked in each round, so a cancelled request also stops while it is still stepping through
    // taken names.
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    chosen = internal::DisambiguateUploadName(name, attempt);
    full = paths::Join({abs_dir, chosen});
    // c_str() below would end at an embedded NUL and open a shorter, different name, so such a
    // name is refused with EINVAL first.
    if (base::HoldsNul(chosen)) {
      return base::Unexpected(apperr::Wrap("create", full, base::PathErr("open", full, EINVAL)));
    }
    // O_EXCL makes the existence test and the creation one step, so two uploads of "a.txt" cannot
    // both get that name: the loser sees EEXIST and tries "a (1).txt". It also refuses a link in
    // the last position instead of following it.
    fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST && errno != EINTR) {
      return base::Unexpected(apperr::Wrap("create", full, base::PathErr("open", full, errno)));
    }
  }

  fs::File out(fd, full);
  int64_t size = 0;
  // 256 << 10 is 262144 bytes, reused for every chunk, so memory use does not grow with the size
  // of the upload.
  std::string buf(256 << 10, '\0');
  base::Error failed;
  while (!failed) {
    if (base::Error err = ctx.Err()) {
      failed = err;
      break;
    }
    // The reader returns an error, 0 for the end of the data, or the number of bytes it put in
    // buf. Size counts a chunk after its write succeeded.
    auto n = file.reader(buf.data(), buf.size());
    if (!n) {
      failed = n.error();
    } else if (*n == 0) {
      break;
    } else if (auto st = out.Write(std::string_view(buf.data(), *n)); !st) {
      failed = st.error();
    } else {
      size += static_cast<int64_t>(*n);
    }
  }
  if (!failed) {
    // Closed explicitly because some file systems report a failed write no earlier than at close;
    // such an upload must not be returned as saved.
    if (auto st = out.Close(); !st) failed = st.error();
  }
  // A partial file is removed. O_EXCL guarantees that this call created it, so the removal does
  // not hit an upload that held the name before.
  if (failed) {
    (void)out.Close();
    (void)base::RemoveFile(full);
    return base::Unexpected(apperr::Wrap("write", full, failed));
  }
  // The chosen name is reported, not the requested one, so the client learns about a numbered
  // suffix. For the root itself the path is the bare name, without a leading "./".
  return UploadedFile{
      .path = rel_dir.empty() || rel_dir == "." ? chosen : rel_dir + "/" + chosen,
      .name = chosen,
      .mime = internal::UploadMimeType(chosen, file.content_type),
      .size = size,
  };
}

}  // namespace

namespace internal {

// Fills in the session name and agent of file metadata as far as they can be found. It returns no
// error: a missing registry, store or session leaves the entries as they are, and the read that
// asked for them still succeeds.
void FillFileMetaSessionInfo(const base::Context& ctx, Registry* registry,
                             const std::string& root_id, std::vector<fs::FileMetaEntry>& entries) {
  if (entries.empty() || registry == nullptr) return;
  auto store = registry->GetSessionManager(root_id);
  if (!store || *store == nullptr) return;
  for (fs::FileMetaEntry& e : entries) {
    // Skips entries that name no session or already have both values, which saves a store lookup
    // for each.
    if (e.source_session.empty() || (!e.session_name.empty() && !e.agent.empty())) continue;
    auto s = (*store)->Get(ctx, e.source_session);
    if (!s || *s == nullptr) continue;
    if (e.session_name.empty()) e.session_name = (*s)->name;
    if (e.agent.empty()) e.agent = session::InferAgentFromSession(s->get());
  }
}

// Reduces a client's file name to its last component, whichever separator the client uses:
// "C:\docs\a.txt" becomes "C:/docs/a.txt", loses the drive to give "/docs/a.txt", and ends as
// "a.txt". An empty result means that no usable name was left, which SaveUploadFile reports as
// "file name required".
std::string SanitizeUploadName(std::string_view raw) {
  std::string name(base::TrimSpace(raw));
  if (name.empty()) return "";
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // Needed for names such as "C:a.txt", where no separator follows the drive and the cut at the
  // last slash would keep it. The cast matters because isalpha is undefined for negative char
  // values.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    name.erase(0, 2);
  }
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name == "." ? "" : name;
}

// Attempt 0 is the name unchanged. Later attempts put the number before the extension, so
// "report.pdf" at attempt 2 gives "report (2).pdf" and keeps its type.
std::string DisambiguateUploadName(std::string_view name, int attempt) {
  if (attempt == 0) return std::string(name);
  std::string ext = paths::Ext(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  return base::Sprintf("%s (%d)%s", stem, attempt, ext);
}

// A declared type wins if it parses, and its parameters are dropped: "text/plain; charset=utf-8"
// gives "text/plain". Otherwise the lower-cased extension decides, so "A.PNG" is looked up like
// "a.png", and an unknown one falls back to generic bytes.
std::string UploadMimeType(std::string_view name, std::string_view declared) {
  if (!declared.empty()) {
    if (auto mt = base::ParseMediaType(declared); mt && !mt->type.empty()) return mt->type;
  }
  std::string_view by_ext = fs::MimeTypeByExtension(base::ToLower(paths::Ext(name)));
  if (!by_ext.empty()) return std::string(by_ext);
  return "application/octet-stream";
}

}  // namespace internal

// An empty dir and "." both mean the root and skip normalising. Any other path must normalise and
// validate before the watcher is asked to cover it, so a refused path starts no watching.
base::Result<fs::EntryList> ListTreeCompact(const Service& svc, const base::Context&,
                                            const std::string& root_id, const std::string& dir) {
  VELNOR_RETURN_IF_ERROR(svc.EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, svc.registry()->GetRoot(root_id));
  std::string rel = ".";
  if (!dir.empty() && dir != ".") {
    VELNOR_ASSIGN_OR_RETURN(rel, root.NormalizePath(dir));
    VELNOR_RETURN_IF_ERROR(root.ValidateRelativePath(rel));
  }
  svc.EnsureFileWatcher(root_id, rel);
  return fs::ListDirectory(root, rel);
}

// The same listing with each entry expanded into its own record; path checks and the watcher
// request happen in ListTreeCompact.
base::Result<std::vector<fs::Entry>> Service::ListTree(const base::Context& ctx,
                                                       const std::string& root_id,
                                                       const std::string& dir) {
  VELNOR_ASSIGN_OR_RETURN(fs::EntryList list, ListTreeCompact(*this, ctx, root_id, dir));
  std::vector<fs::Entry> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) out.push_back(list.at(i));
  return out;
}

base::Result<fs::ReadResult> Service::ReadFile(const base::Context& ctx, const std::string& root_id,
                                               const std::string& path, int64_t limit,
                                               int64_t cursor, const std::string& mode) {
  VELNOR_ASSIGN_OR_RETURN(RootedTarget found, LookUpReadTarget(*this, root_id, path));
  const fs::RootInfo& root = found.root;
  const ReadTarget& target = found.target;
  if (!target.outside) EnsureFileWatcher(root_id, fs::watcher_internal::ParentDir(target.path));
  VELNOR_ASSIGN_OR_RETURN(fs::ReadResult r,
                          target.root.ReadFile(target.path, limit, cursor,
                                               mode.empty() ? fs::kReadModeIncremental : mode));
  r.root = root.id;
  // File metadata is kept by path within the root, so an outside file returns without it, and with
  // its full path in place of the base name that was read.
  if (target.outside) {
    r.path = target.shown;
    return r;
  }
  VELNOR_ASSIGN_OR_RETURN(r.file_meta, root.GetFileMeta(target.path));
  internal::FillFileMetaSessionInfo(ctx, registry_, root_id, r.file_meta);
  return r;
}

base::Result<RawFile> Service::OpenFileRaw(const base::Context&, const std::string& root_id,
                                           const std::string& path) {
  VELNOR_ASSIGN_OR_RETURN(RootedTarget found, LookUpReadTarget(*this, root_id, path));
  const ReadTarget& target = found.target;
  VELNOR_ASSIGN_OR_RETURN(fs::OpenedFile opened, target.root.OpenFile(target.path));
  return RawFile{.file = std::move(opened.file),
                 .info = opened.info,
                 .path = target.outside ? target.shown : opened.path};
}

// Name is taken from the shown path, so it fits the path in the same answer for inside and outside
// files alike.
base::Result<FileStat> Service::GetFileInfo(const base::Context&, const std::string& root_id,
                                            const std::string& path) {
  VELNOR_ASSIGN_OR_RETURN(RootedTarget found, LookUpReadTarget(*this, root_id, path));
  const ReadTarget& target = found.target;
  VELNOR_ASSIGN_OR_RETURN(fs::StatResult st, target.root.StatFile(target.path));
  std::string shown = target.outside ? target.shown : st.path;
  return FileStat{.path = shown,
                  .name = paths::Base(shown),
                  .size = st.info.size,
                  .mtime = base::Time::FromUnixNanos(st.info.mtime_ns)};
}

// Works out one target directory for the whole batch, checks and creates it, then saves the files
// in order. The first failure ends the call with its error; files saved before it stay on disk.
base::Result<std::vector<UploadedFile>> Service::SaveUploadedFiles(const base::Context& ctx,
                                                                   const std::string& root_id,
                                                                   const std::string& dir,
                                                                   std::vector<UploadFile> files) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  if (files.empty()) return base::Unexpected(PlainFileError("files required"));
  std::string rel(base::TrimSpace(dir));
  if (rel.empty()) {
    rel = DefaultUploadDir();
  } else {
    VELNOR_ASSIGN_OR_RETURN(rel, root.NormalizePath(rel));
  }
  VELNOR_RETURN_IF_ERROR(root.ValidateRelativePath(rel));
  VELNOR_ASSIGN_OR_RETURN(std::string abs_dir, root.ResolvePath(rel));
  // Into the metadata directory (the default) only where the file layer accepts it: a cloned
  // repository can plant ".velnor" as a link that leads out of the root.
  const std::string meta_prefix = std::string(fs::kMetaDirName) + "/";
  const std::string slash = paths::ToSlash(rel);
  // Comparing with the trailing slash keeps a sibling such as ".velnorx" from counting as the
  // metadata directory.
  const bool in_meta = slash == fs::kMetaDirName || slash.starts_with(meta_prefix);
  if (in_meta) {
    // CheckedMetaPath takes a path below the metadata directory, so the prefix is cut:
    // ".velnor/upload/x" passes "upload/x", and ".velnor" alone passes an empty view.
    VELNOR_ASSIGN_OR_RETURN(
        abs_dir, root.CheckedMetaPath(slash.size() > meta_prefix.size()
                                          ? std::string_view(slash).substr(meta_prefix.size())
                                          : std::string_view()));
  }
  // Must come before MkdirAll, which would otherwise create directories through a link before the
  // area check could refuse it.
  VELNOR_ASSIGN_OR_RETURN(abs_dir, ResolveTargetDir(root, abs_dir));
  if (in_meta) root.KeepMetaOutOfGit();
  // Uploads kept in the metadata directory are the owner's alone; files put into the project
  // itself get the project's usual modes.
  if (auto st = base::MkdirAll(abs_dir, in_meta ? fs::kMetaDirMode : 0755); !st) {
    return base::Unexpected(apperr::Wrap("mkdir", abs_dir, st.error()));
  }
  const bool home_meta = root.EffectiveMetaLocation() == fs::kMetaLocationHome;
  std::vector<UploadedFile> saved;
  saved.reserve(files.size());
  for (const UploadFile& f : files) {
    VELNOR_ASSIGN_OR_RETURN(
        UploadedFile rec, SaveUploadFile(ctx, rel, abs_dir, f, in_meta ? fs::kMetaFileMode : 0644));
    // With the metadata in the home location, the reported ".velnor/..." path does not exist under
    // the project directory, so the absolute path is added. If it cannot be resolved the upload
    // still counts and the field stays empty.
    if (home_meta && rec.path.starts_with(meta_prefix)) {
      if (auto abs = root.ResolvePath(rec.path); abs) rec.agent_path = *abs;
    }
    saved.push_back(std::move(rec));
  }
  return saved;
}

// Deletes, moves or renames one entry. The guards common to these actions run first and end in a
// resolved target; the action is chosen after that, so delete has passed the same checks as the
// others.
base::Status Service::OperateFile(const FileOperationInput& in) {
  std::lock_guard lock(FileOperationLock());
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(in.root));

  std::string rel = paths::Clean(in.path);
  // An absolute path is rewritten relative to the root: for the root "/srv/app", "/srv/app/src/a"
  // becomes "src/a", while "/srv/x" becomes "../x" and is refused below.
  if (paths::IsAbs(rel)) {
    VELNOR_ASSIGN_OR_RETURN(rel, paths::Rel(paths::Clean(root.root_path), rel));
  }
  // Tests for ".." as a whole component, so an entry whose name merely begins with two dots, such
  // as "..notes", is still accepted.
  if (rel == ".." || rel.starts_with("../")) return base::Unexpected(fs::kErrPathOutsideRoot);
  if (rel == "." || rel.empty())
    return base::Unexpected(PlainFileError("cannot modify project root"));

  VELNOR_ASSIGN_OR_RETURN(std::string root_abs, root.ResolvePath("."));
  const std::string slash = paths::ToSlash(rel);
  const std::string meta_prefix = std::string(fs::kMetaDirName) + "/";
  const std::string meta_dir = root.MetaDir();
  std::string parent;
  // The metadata directory may lie elsewhere, so ".velnor/upload/a" gets the parent "upload" under
  // meta_dir. The bare ".velnor" does not match the prefix and is treated as an ordinary entry of
  // the root.
  if (slash.starts_with(meta_prefix) && !meta_dir.empty()) {
    parent = paths::Join({meta_dir, paths::Dir(slash.substr(meta_prefix.size()))});
  } else {
    parent = paths::Join({root_abs, paths::Dir(rel)});
  }
  // Resolves the parent but not the last component, so deleting or renaming a link acts on the
  // link and not on what it points to.
  VELNOR_ASSIGN_OR_RETURN(std::string real_parent, paths::EvalSymlinks(parent));
  const std::string target = paths::Join({real_parent, paths::Base(rel)});

  // A link on the way may lead anywhere: what is changed must still lie in the root or its
  // metadata directory once links are resolved.
  VELNOR_ASSIGN_OR_RETURN(ChangeableArea area, ChangeableAreaOf(root));
  if (!area.Contains(target)) return base::Unexpected(fs::kErrPathOutsideRoot);

  // Covers every registered root, this one included: with "/srv/app/lib" registered as a root,
  // neither it nor "/srv/app" can be changed. Roots that no longer resolve are skipped, so one
  // vanished project does not block the rest.
  for (const fs::RootInfo& other : registry_->ListRoots()) {
    auto rp = paths::EvalSymlinks(other.root_path);
    if (!rp) continue;
    if (paths::HasPrefixDir(*rp, target)) {
      return base::Unexpected(PlainFileError("cannot modify a project root or its ancestor"));
    }
  }
  // Fails here if the target does not exist, whatever the action. Lstat describes a link itself,
  // so a link to a directory does not count as a directory in the move check.
  VELNOR_ASSIGN_OR_RETURN(base::FileInfo info, base::Lstat(target));

  std::string dest;
  if (in.action == "delete") {
    return base::RemoveAll(target);
  } else if (in.action == "move") {
    if (!paths::IsAbs(in.destination)) {
      return base::Unexpected(PlainFileError("absolute destination directory required"));
    }
    // The destination has to exist, because resolving a missing path fails; a move creates no
    // directories.
    VELNOR_ASSIGN_OR_RETURN(std::string real_dest, paths::EvalSymlinks(in.destination));
    VELNOR_ASSIGN_OR_RETURN(base::FileInfo dest_info, base::Stat(real_dest));
    if (!dest_info.is_dir)
      return base::Unexpected(PlainFileError("destination is not a directory"));
    if (!area.Contains(real_dest)) return base::Unexpected(fs::kErrPathOutsideRoot);
    // Catches a move of "/a/b" into "/a/b" or "/a/b/c". Both sides are resolved by now, so a link
    // cannot hide that one contains the other.
    if (info.is_dir && paths::HasPrefixDir(real_dest, target)) {
      return base::Unexpected(PlainFileError("cannot move a directory into itself"));
    }
    dest = paths::Join({real_dest, paths::Base(target)});
  } else if (in.action == "rename") {
    if (IsBadEntryName(in.name)) return base::Unexpected(PlainFileError("invalid name"));
    // Built on the same resolved parent from a name without separators, so a rename cannot change
    // the directory.
    dest = paths::Join({real_parent, in.name});
  } else {
    return base::Unexpected(PlainFileError("unsupported file operation"));
  }

  // Tested before the existence check, which would otherwise report the entry as being in its own
  // way.
  if (dest == target)
    return base::Unexpected(PlainFileError("source and destination are identical"));
  // A plain rename would silently replace an existing file, so an occupied destination is refused
  // with EEXIST. Lstat makes a dangling link count as occupied too.
  auto existing = base::Lstat(dest);
  if (existing) {
    return base::Unexpected(base::LinkErr("rename", target, dest, EEXIST));
  }
  // Only a clear "does not exist" lets the rename go ahead; after another error it is unknown
  // whether the destination is free.
  if (!base::IsNotExist(existing.error())) return base::Unexpected(existing.error());
  return base::Rename(target, dest);
}

base::Result<fs::ReadResult> Service::ReadEditableFile(const base::Context& ctx,
                                                       const std::string& root_id,
                                                       const std::string& path) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  VELNOR_ASSIGN_OR_RETURN(fs::ReadResult r, root.ReadEditableFile(path));
  EnsureFileWatcher(root_id, fs::watcher_internal::ParentDir(r.path));
  VELNOR_ASSIGN_OR_RETURN(r.file_meta, root.GetFileMeta(r.path));
  internal::FillFileMetaSessionInfo(ctx, registry_, root_id, r.file_meta);
  return r;
}

// Hands content and base_revision down unchanged; the file layer's result, refusals included, is
// returned as it is.
base::Result<fs::ReadResult> Service::WriteEditableFile(const std::string& root_id,
                                                        const std::string& path,
                                                        const std::string& content,
                                                        const std::string& base_revision) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  return root.WriteEditableFile(path, content, base_revision);
}

// Creates an empty file and returns its path relative to the root. The directory must already
// exist: ResolveTargetDir accepts a missing one, but nothing here creates it, so open then fails.
base::Result<std::string> Service::CreateBlankFile(const std::string& root_id,
                                                   const std::string& dir,
                                                   const std::string& name) {
  if (IsBadEntryName(name)) return base::Unexpected(PlainFileError("invalid file name"));
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  VELNOR_ASSIGN_OR_RETURN(fs::RootInfo root, registry_->GetRoot(root_id));
  VELNOR_ASSIGN_OR_RETURN(std::string rel, root.NormalizePath(dir.empty() ? "." : dir));
  VELNOR_ASSIGN_OR_RETURN(std::string abs, root.ResolvePath(rel));
  VELNOR_ASSIGN_OR_RETURN(abs, ResolveTargetDir(root, abs));
  const std::string full = paths::Join({abs, name});
  // O_EXCL makes a taken name an error instead of opening the existing file. Unlike uploads, no
  // numbered name is tried, because the user chose this one.
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Unexpected(base::PathErr("open", full, errno));
  if (::close(fd) != 0) return base::Unexpected(base::PathErr("close", full, errno));
  return rel == "." ? name : rel + "/" + name;
}

}  // namespace velnor::usecase
