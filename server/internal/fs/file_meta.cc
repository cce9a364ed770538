// File provenance: the table of file-meta.json, its encoding, and its read-modify-write cycles
// under the per-path lock of the file.
#include "server/internal/fs/file_meta.h"

#include <boost/json.hpp>

#include <mutex>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/root_internal.h"

namespace velnor::fs {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

// Used only for removal; UpdateFileMeta records whatever key it is given.
const base::Error kErrSessionKeyRequired = base::NewError("session key required");

}  // namespace

// Times are always written; an entry read with a time of "" has the zero time.
template <class V>
void Describe(V& v, FileMetaEntry& r) {
  // These names are the stored format: renaming one would make entries already in file-meta.json
  // lose that member when read.
  v.Field("source_session", r.source_session);
  v.OmitEmpty("session_name", r.session_name);
  v.OmitEmpty("agent", r.agent);
  v.Field("created_at", r.created_at, {.empty_zero = true});
  v.Field("updated_at", r.updated_at, {.empty_zero = true});
  v.Field("created_by", r.created_by);
}

VELNOR_JSON_WRITER(FileMetaEntry);

// A JSON null resets the entry to its defaults instead of failing, so *out keeps no earlier
// values.
Status FromJson(const boost::json::value& v, FileMetaEntry* out) {
  if (v.is_null()) {
    *out = {};
    return {};
  }
  return base::json::ReadWholeRecord(v, out, "fs.FileMetaEntry");
}

std::string EncodeFileMeta(const FileMeta& meta) {
  // Entries have no member that can fail to write.
  return base::json::EncodeText(meta, {.indent = "  ", .escape_html = true}).value_or("{}");
}

// Accepts both stored forms, {"a.md": [{...}]} and {"a.md": {...}}, and returns the list form for
// either. A document that is null gives an empty table; other non-objects are an error.
Result<FileMeta> DecodeFileMeta(std::string_view data) {
  VELNOR_ASSIGN_OR_RETURN(boost::json::value v, base::json::Parse(data));
  if (v.is_null()) return FileMeta();
  if (!v.is_object()) return Unexpected(base::json::NotAnObject(v, "fs.FileMeta"));
  // The current form: a list of entries per path.
  FileMeta meta;
  // A failure here is not reported, since it may just mean the older form; if that does not fit
  // either, the caller sees the error of the second attempt.
  if (base::json::Decode(v, &meta)) return meta;
  // The older form: one entry per path.
  std::map<std::string, FileMetaEntry> single;
  VELNOR_RETURN_IF_ERROR(base::json::Decode(v, &single));
  // Drops whatever the failed first attempt may have left, so that entries are not added twice.
  meta.clear();
  // Each single entry becomes a list of one. The file itself stays in the older form until the
  // next save writes lists.
  for (auto& [path, e] : single) meta[path].push_back(std::move(e));
  return meta;
}

// ---- RootInfo operations ----

Result<FileMeta> RootInfo::LoadFileMeta() const {
  auto data = ReadMetaFile(kFileMetaFile);
  if (!data) {
    // Only a file that does not exist counts as an empty table. Other read errors are passed on,
    // or the next update would save a nearly empty table over entries it could not read.
    if (base::IsNotExist(data.error())) return FileMeta();
    return Unexpected(data.error());
  }
  return DecodeFileMeta(*data);
}

Status RootInfo::SaveFileMeta(const FileMeta& meta) const {
  return WriteMetaFile(kFileMetaFile, EncodeFileMeta(meta));
}

// Records that a session touched a path, with at most one new entry per session: the first call
// adds it, later ones move only its updated_at.
Status RootInfo::UpdateFileMeta(std::string_view path, std::string_view session_key,
                                std::string_view created_by) const {
  if (path.empty()) return Unexpected(kErrPathRequired);
  VELNOR_ASSIGN_OR_RETURN(std::string file, ResolveMetaPath(kFileMetaFile));
  // Held from the load to the save. Otherwise two updates could load the same table, and the later
  // save would drop the entry added by the earlier one.
  std::lock_guard<std::mutex> lock(MetaFileLock(file));
  VELNOR_ASSIGN_OR_RETURN(FileMeta meta, LoadFileMeta());
  base::Time now = base::Time::Now();
  // Creates an empty list for a new path; one of the branches below always leaves an entry in it,
  // so no empty list is saved.
  std::vector<FileMetaEntry>& list = meta[std::string(path)];
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const FileMetaEntry& e) { return e.source_session == session_key; });
  if (it != list.end()) {
    it->updated_at = now;
    // A known creator is kept; only a blank one is filled in, and created_at does not change.
    if (it->created_by.empty()) it->created_by = std::string(created_by);
  } else {
    list.push_back({.source_session = std::string(session_key),
                    .created_at = now,
                    .updated_at = now,
                    .created_by = std::string(created_by)});
  }
  return SaveFileMeta(meta);
}

Result<std::vector<FileMetaEntry>> RootInfo::GetFileMeta(std::string_view path) const {
  VELNOR_ASSIGN_OR_RETURN(FileMeta meta, LoadFileMeta());
  auto it = meta.find(std::string(path));
  // A path without records is an ordinary answer, an empty list, not an error.
  if (it == meta.end()) return std::vector<FileMetaEntry>();
  return std::move(it->second);
}

Status RootInfo::RemoveSessionFileMeta(std::string_view session_key) const {
  // Trimming serves this check only; the key is compared below exactly as given. An empty key
  // would otherwise match entries stored without a session.
  if (base::TrimSpace(session_key).empty()) return Unexpected(kErrSessionKeyRequired);
  VELNOR_ASSIGN_OR_RETURN(std::string file, ResolveMetaPath(kFileMetaFile));
  std::lock_guard<std::mutex> lock(MetaFileLock(file));
  VELNOR_ASSIGN_OR_RETURN(FileMeta meta, LoadFileMeta());
  bool removed = false;
  // The iterator advances only when the path stays, since erase already returns the next one;
  // advancing in both cases would skip a path.
  for (auto it = meta.begin(); it != meta.end();) {
    auto& list = it->second;
    size_t before = list.size();
    std::erase_if(list, [&](const FileMetaEntry& e) { return e.source_session == session_key; });
    if (list.size() != before) {
      removed = true;
      // A path goes once its last entry is gone: with entries of s1 and s2, removing s1 keeps the
      // path, and removing s2 afterwards drops it.
      if (list.empty()) {
        it = meta.erase(it);
        continue;
      }
    }
    ++it;
  }
  // When nothing matched, the file is not rewritten, nor created if it did not exist.
  if (!removed) return {};
  return SaveFileMeta(meta);
}

}  // namespace velnor::fs
