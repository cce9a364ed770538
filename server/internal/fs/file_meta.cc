// File provenance: the table of file-meta.json, its encoding, and its read-modify-write cycles
// under the per-path lock of the file.
#include "server/internal/fs/file_meta.h"

#include <boost/json.hpp>

#include <mutex>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/root_internal.h"

namespace velnor::fs {

using base::Result;
using base::Status;
using base::Unexpected;

namespace {

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string TimeText(const base::Time& t) {
  return t.IsZero() ? std::string(kZeroTimeText) : t.Format();
}

Status GetTime(const boost::json::object& obj, std::string_view key, base::Time* out) {
  std::string text;
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, key, &text));
  if (text.empty()) return {};
  if (text == kZeroTimeText) {
    *out = base::Time();
    return {};
  }
  VELNOR_ASSIGN_OR_RETURN(*out, base::ParseTime(text));
  return {};
}

const base::Error kErrSessionKeyRequired = base::NewError("session key required");

}  // namespace

boost::json::value ToJson(const FileMetaEntry& e) {
  boost::json::object o;
  o["source_session"] = e.source_session;
  base::json::PutIfNotEmpty(o, "session_name", e.session_name);
  base::json::PutIfNotEmpty(o, "agent", e.agent);
  o["created_at"] = TimeText(e.created_at);
  o["updated_at"] = TimeText(e.updated_at);
  o["created_by"] = e.created_by;
  return o;
}

Status FromJson(const boost::json::value& v, FileMetaEntry* out) {
  if (v.is_null()) {
    *out = {};
    return {};
  }
  VELNOR_ASSIGN_OR_RETURN(const boost::json::object* obj,
                          base::json::AsObject(v, "fs.FileMetaEntry"));
  FileMetaEntry e;
  VELNOR_RETURN_IF_ERROR(base::json::Get(*obj, "source_session", &e.source_session));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*obj, "session_name", &e.session_name));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*obj, "agent", &e.agent));
  VELNOR_RETURN_IF_ERROR(GetTime(*obj, "created_at", &e.created_at));
  VELNOR_RETURN_IF_ERROR(GetTime(*obj, "updated_at", &e.updated_at));
  VELNOR_RETURN_IF_ERROR(base::json::Get(*obj, "created_by", &e.created_by));
  *out = std::move(e);
  return {};
}

std::string EncodeFileMeta(const FileMeta& meta) {
  boost::json::object o;
  for (const auto& [path, entries] : meta) {
    boost::json::array list;
    for (const FileMetaEntry& e : entries) list.push_back(ToJson(e));
    o[path] = std::move(list);
  }
  return base::json::Write(o, {.indent = "  ", .escape_html = true});
}

Result<FileMeta> DecodeFileMeta(std::string_view data) {
  VELNOR_ASSIGN_OR_RETURN(boost::json::value v, base::json::Parse(data));
  if (v.is_null()) return FileMeta();
  VELNOR_ASSIGN_OR_RETURN(const boost::json::object* obj, base::json::AsObject(v, "fs.FileMeta"));

  // The current form: a list of entries per path.
  auto as_lists = [&]() -> Result<FileMeta> {
    FileMeta meta;
    for (const auto& kv : *obj) {
      std::vector<FileMetaEntry>& list = meta[std::string(kv.key())];
      if (kv.value().is_null()) continue;
      if (!kv.value().is_array()) {
        return Unexpected(
            base::Errorf("json: cannot unmarshal %s into value of type []fs.FileMetaEntry",
                         base::json::KindName(kv.value())));
      }
      for (const boost::json::value& item : kv.value().get_array()) {
        FileMetaEntry e;
        VELNOR_RETURN_IF_ERROR(FromJson(item, &e));
        list.push_back(std::move(e));
      }
    }
    return meta;
  };
  // The older form: one entry per path.
  auto as_single = [&]() -> Result<FileMeta> {
    FileMeta meta;
    for (const auto& kv : *obj) {
      FileMetaEntry e;
      VELNOR_RETURN_IF_ERROR(FromJson(kv.value(), &e));
      meta[std::string(kv.key())].push_back(std::move(e));
    }
    return meta;
  };
  auto lists = as_lists();
  if (lists) return lists;
  return as_single();
}

// ---- RootInfo operations ----

Result<FileMeta> RootInfo::LoadFileMeta() const {
  auto data = ReadMetaFile(kFileMetaFile);
  if (!data) {
    if (base::IsNotExist(data.error())) return FileMeta();
    return Unexpected(data.error());
  }
  return DecodeFileMeta(*data);
}

Status RootInfo::SaveFileMeta(const FileMeta& meta) const {
  return WriteMetaFile(kFileMetaFile, EncodeFileMeta(meta));
}

Status RootInfo::UpdateFileMeta(std::string_view path, std::string_view session_key,
                                std::string_view created_by) const {
  if (path.empty()) return Unexpected(kErrPathRequired);
  VELNOR_ASSIGN_OR_RETURN(std::string file, ResolveMetaPath(kFileMetaFile));
  std::lock_guard<std::mutex> lock(MetaFileLock(file));
  VELNOR_ASSIGN_OR_RETURN(FileMeta meta, LoadFileMeta());
  base::Time now = base::Time::Now();
  std::vector<FileMetaEntry>& list = meta[std::string(path)];
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const FileMetaEntry& e) { return e.source_session == session_key; });
  if (it != list.end()) {
    it->updated_at = now;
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
  if (it == meta.end()) return std::vector<FileMetaEntry>();
  return std::move(it->second);
}

Status RootInfo::RemoveSessionFileMeta(std::string_view session_key) const {
  if (base::TrimSpace(session_key).empty()) return Unexpected(kErrSessionKeyRequired);
  VELNOR_ASSIGN_OR_RETURN(std::string file, ResolveMetaPath(kFileMetaFile));
  std::lock_guard<std::mutex> lock(MetaFileLock(file));
  VELNOR_ASSIGN_OR_RETURN(FileMeta meta, LoadFileMeta());
  bool removed = false;
  for (auto it = meta.begin(); it != meta.end();) {
    auto& list = it->second;
    size_t before = list.size();
    std::erase_if(list, [&](const FileMetaEntry& e) { return e.source_session == session_key; });
    if (list.size() != before) {
      removed = true;
      if (list.empty()) {
        it = meta.erase(it);
        continue;
      }
    }
    ++it;
  }
  if (!removed) return {};
  return SaveFileMeta(meta);
}

}  // namespace velnor::fs
