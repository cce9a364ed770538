// The reading and path rules that export and import share, and the staged writer of an import.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/api/transfer/internal/config_transfer.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
namespace paths = base::paths;

base::Error NotRegularOrTooLarge() {
  return base::NewError("configuration file is not a regular file or exceeds 32 MB");
}

// Whether rel (from paths::Rel) climbs out of its base.
bool Climbs(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// What a destination held before the import.
struct Previous {
  std::string data;
  bool exists = false;
  mode_t mode = 0600;
};

base::Status Restore(const std::map<std::string, Previous>& before,
                     const std::vector<std::string>& written) {
  std::vector<base::Error> errs;
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    const Previous& p = before.at(*it);
    base::Status st = p.exists ? AtomicTransferWrite(*it, p.data, p.mode) : base::RemoveFile(*it);
    if (!st && !(!p.exists && base::IsNotExist(st.error()))) errs.push_back(st.error());
  }
  if (base::Error err = base::Join(errs)) return base::Unexpected(err);
  return {};
}

}  // namespace

const std::vector<std::string>& TransferCategories() {
  static const std::vector<std::string> keys = {
      "agent_preferences", "behavior",  "nodes",          "prompts",
      "templates",         "providers", "api_keys",       "agent_backups",
      "custom_agents",     "projects",  "relay_services", "quillet"};
  return keys;
}

bool IsTransferCategory(std::string_view key) {
  const auto& keys = TransferCategories();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool IsKeyLikeEnvName(std::string_view name) {
  const std::string upper = base::ToUpperASCII(name);
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

const std::vector<std::string_view>& PreferenceCategoryKeys(std::string_view category) {
  static const std::vector<std::string_view> agent_prefs = {"agent_pinned_models", "agents",
                                                            "last_agent"};
  static const std::vector<std::string_view> behavior = {
      "idle_session_resource_release_hours", "new_project_meta_location", "session_naming"};
  static const std::vector<std::string_view> nodes = {"launcher_nodes"};
  static const std::vector<std::string_view> none;
  if (category == "agent_preferences") return agent_prefs;
  if (category == "behavior") return behavior;
  if (category == "nodes") return nodes;
  return none;
}

bool IsKeyLikeEnvLine(std::string_view line) {
  const size_t eq = line.find('=');
  return IsKeyLikeEnvName(line.substr(0, eq == std::string_view::npos ? line.size() : eq));
}

void DropKeyLikeAgentEnv(json::value& doc) {
  json::object* o = doc.if_object();
  json::value* agents = o != nullptr ? o->if_contains("agents") : nullptr;
  if (agents == nullptr || !agents->is_array()) return;
  for (json::value& a : agents->get_array()) {
    json::value* env = a.is_object() ? a.get_object().if_contains("env") : nullptr;
    if (env == nullptr || !env->is_object()) continue;
    json::object kept;
    for (const auto& member : env->get_object()) {
      if (!IsKeyLikeEnvName(member.key())) kept.emplace(member.key(), member.value());
    }
    *env = std::move(kept);
  }
}

json::value LocalServiceJson(std::string_view slug, std::string_view name,
                             std::string_view local_url, bool enabled) {
  return json::object{
      {"slug", slug}, {"name", name}, {"local_url", local_url}, {"enabled", enabled}};
}

json::value ConfigArchiveJson(const ConfigArchive& a) {
  json::object sections;
  for (const auto& [key, value] : a.sections) {
    sections[key] = value.present() ? value.get() : json::value();
  }
  json::object o{{"format", a.format},
                 {"version", a.version},
                 {"created_at", a.created_at},
                 {"platform", a.platform},
                 {"sections", std::move(sections)}};
  if (a.browser.present()) o["browser"] = a.browser.get();
  return o;
}

std::string EncodeConfigArchive(const ConfigArchive& a) {
  return base::json::Write(ConfigArchiveJson(a));
}

base::Result<base::json::Value> ParseTransfer(std::string_view bytes) {
  if (base::TrimSpace(bytes) == "null") {
    return base::Unexpected(base::NewError("null configuration is not allowed"));
  }
  auto whole = base::json::Parse(bytes, {.allow_invalid_utf8 = true});
  if (whole) return base::json::Value(std::move(*whole));
  // A document whose first value reads alone has something after that value.
  if (base::json::Parse(bytes, {.allow_invalid_utf8 = true, .first_value_only = true})) {
    return base::Unexpected(base::NewError("invalid trailing configuration data"));
  }
  return base::Unexpected(whole.error());
}

base::Status CheckTransferKeys(const base::json::Value& v, std::string_view what,
                               std::initializer_list<std::string_view> keys) {
  const json::object* o = v.object();
  if (o == nullptr) {
    return base::Unexpected(base::json::TypeError(v.present() ? v.get() : json::value(), "", what));
  }
  for (const auto& member : *o) {
    if (std::find(keys.begin(), keys.end(), std::string_view(member.key())) == keys.end()) {
      return base::Unexpected(
          base::NewError("json: unknown field " + base::json::QuoteString(member.key())));
    }
  }
  return {};
}

base::Result<std::string> ReadTransferBytes(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Unexpected(base::PathErr("open", p, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Unexpected(base::PathErr("stat", p, errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kTransferFileLimit) {
    return base::Unexpected(NotRegularOrTooLarge());
  }
  VELNOR_ASSIGN_OR_RETURN(std::string data, base::ReadFd(fd, p, kTransferFileLimit + 1));
  if (data.size() > kTransferFileLimit) {
    return base::Unexpected(base::NewError("configuration file exceeds 32 MB"));
  }
  return data;
}

base::Result<std::optional<base::json::Value>> ReadTransferJSON(std::string_view path) {
  auto data = ReadTransferBytes(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::optional<base::json::Value>();
    return base::Unexpected(data.error());
  }
  VELNOR_ASSIGN_OR_RETURN(json::value v, base::json::Parse(*data, {.allow_invalid_utf8 = true}));
  return std::optional<base::json::Value>(base::json::Value(std::move(v)));
}

bool ValidTransferSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return s.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool ValidTransferBackupPath(std::string_view id, std::string_view backup_path) {
  if (!ValidTransferSegment(id)) return false;
  const size_t slash = backup_path.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view first = backup_path.substr(0, slash);
  const std::string_view second = backup_path.substr(slash + 1);
  return first == id && second.find('/') == std::string_view::npos && ValidTransferSegment(second);
}

base::Status CheckTransferPath(std::string_view base, std::string_view target) {
  const base::Error invalid = base::NewError("invalid configuration destination");
  auto rel = paths::Rel(base, target);
  if (!rel || Climbs(*rel)) return base::Unexpected(invalid);
  std::vector<std::string> steps = {std::string(base)};
  if (*rel != ".") {
    std::string cur(base);
    for (std::string_view part : base::Split(*rel, "/")) {
      cur = paths::Join({cur, part});
      steps.push_back(cur);
    }
  }
  for (const std::string& step : steps) {
    auto info = base::Lstat(step);
    if (!info) {
      if (base::IsNotExist(info.error())) continue;
      return base::Unexpected(info.error());
    }
    if (info->is_symlink) {
      return base::Unexpected(base::NewError("configuration destination must not be a symlink"));
    }
  }
  return {};
}

base::Status AtomicTransferWrite(std::string_view path, std::string_view data, mode_t mode) {
  const std::string dir = paths::Dir(path);
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  VELNOR_ASSIGN_OR_RETURN(base::TempFile tmp, base::CreateTempFile(dir, ".velnor-import-"));
  struct Cleanup {
    base::TempFile& f;
    ~Cleanup() {
      if (f.fd >= 0) ::close(f.fd);
      ::unlink(f.path.c_str());  // nothing is left under the name after a rename
    }
  } cleanup{tmp};
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(tmp.fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::PathErr("write", tmp.path, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(tmp.fd, mode & 0777) != 0) {
    return base::Unexpected(base::PathErr("chmod", tmp.path, errno));
  }
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return base::Unexpected(base::PathErr("close", tmp.path, errno));
  return base::Rename(tmp.path, path);
}

base::Result<TransferRollback> WriteTransferFiles(std::string_view state_dir,
                                                  const std::map<std::string, std::string>& files,
                                                  const TransferWriteHooks* hooks) {
  // The map keeps the destinations in byte order; the rollback walks them back.
  std::map<std::string, Previous> before;
  for (const auto& [dest, data] : files) {
    std::string base(state_dir);
    if (auto rel = paths::Rel(state_dir, dest); rel && Climbs(*rel)) base = paths::Dir(dest);
    VELNOR_RETURN_IF_ERROR(CheckTransferPath(base, dest));
    Previous p;
    auto current = base::ReadFile(dest);
    if (current) {
      p.exists = true;
      p.data = std::move(*current);
      VELNOR_ASSIGN_OR_RETURN(base::FileInfo info, base::Stat(dest));
      p.mode = info.mode & 0777;
    } else if (!base::IsNotExist(current.error())) {
      return base::Unexpected(current.error());
    }
    before.emplace(dest, std::move(p));
  }
  std::vector<std::string> written;
  for (const auto& [dest, data] : files) {
    base::Status st =
        hooks != nullptr && hooks->before_write ? hooks->before_write(dest) : base::Status();
    if (st) st = AtomicTransferWrite(dest, data, 0600);
    if (!st) {
      base::Status undo = Restore(before, written);
      return base::Unexpected(undo ? st.error() : base::Join(st.error(), undo.error()));
    }
    written.push_back(dest);
  }
  return TransferRollback([before = std::move(before), written = std::move(written)] {
    return Restore(before, written);
  });
}

std::mutex& TransferMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace velnor::api
