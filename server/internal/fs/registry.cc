// The registry of managed roots and its file.
#include "server/internal/fs/registry.h"

#include <boost/json.hpp>

#include <algorithm>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/fs/root_internal.h"

namespace velnor::fs {

namespace paths = base::paths;
using base::Result;
using base::Status;
using base::Unexpected;

// Keeps the managed roots in a map by id, with a vector of ids beside it for the order, and
// mirrors both in a JSON file. Load fills the pair from the file, and List and Get hand out
// copies. Upsert, Remove and Rename change the pair under mu_ and then have SaveLocked rewrite the
// whole file. A root's id is the base name of its directory when it is added, so two directories
// with the same base name conflict even if their parents differ.
const base::Error kErrRootNameExists = base::NewError("root name already exists");
const base::Error kErrRootNotFound = base::NewError("root not found");
const base::Error kErrInvalidDirectoryName = base::NewError("invalid directory name");
const base::Error kErrRegistryPathRequired = base::NewError("registry path required");

namespace {

const base::Error kErrRootIDRequired = base::NewError("root id required");
const base::Error kErrRootNameRequired = base::NewError("root name required");

// An id comes from paths::Base, which yields the bare separator for "/", so such results are
// turned down along with empty ones. kSeparator is a single char without a terminator, hence the
// view with an explicit length of 1.
bool InvalidID(std::string_view id) {
  return id.empty() || id == "." || id == std::string_view(&paths::kSeparator, 1) ||
         base::HoldsNul(id);
}

// Trimmed, cleaned, absolute against the working directory (the cleaned path when that fails).
std::string CleanRegistryPath(std::string_view p) {
  std::string clean = paths::Clean(base::TrimSpace(p));
  auto abs = paths::Abs(clean);
  return abs ? *abs : clean;
}

}  // namespace

// Deliberately looser than the test in Remove, which compares cleaned paths by exact case: here
// "/src/app" and "/SRC/app/" are the same directory.
bool SameRegistryPath(std::string_view a, std::string_view b) {
  return base::ToLower(CleanRegistryPath(a)) == base::ToLower(CleanRegistryPath(b));
}

namespace {

// The registry file: the roots, and their ids in order. "order" is written for readers of the
// file but never read: the order of "dirs" rules.
struct RegistryFile {
  std::vector<RootInfo> dirs;
  std::vector<std::string> order;
};

template <class V>
void Describe(V& v, RegistryFile& r) {
  v.Field("dirs", r.dirs, {.type = "[]fs.RootInfo"});
  // Only writers see this field. For a reader "order" is one more unknown key, so an order that
  // disagrees with "dirs" cannot do harm.
  if constexpr (V::kWriting) v.Field("order", r.order);
}

}  // namespace

std::string EncodeRegistry(const std::vector<RootInfo>& roots,
                           const std::vector<std::string>& order) {
  return base::json::Write(base::json::RecordValue(RegistryFile{roots, order}),
                           {.indent = "  ", .escape_html = true});
}

Registry::Registry(std::string path, std::string home_dir)
    : path_(std::move(path)), home_dir_(std::move(home_dir)) {}

Result<std::unique_ptr<Registry>> NewDefaultRegistry(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  // Without a home directory only home-location roots lose their metadata directory.
  return std::make_unique<Registry>(paths::Join({dir, kRegistryFile}), env.HomeDir().value_or(""));
}

Status Registry::Load() {
  std::lock_guard lock(mu_);
  auto data = base::ReadFile(path_);
  if (!data) {
    // A registry that has never been saved has no file yet, so this counts as success.
    if (base::IsNotExist(data.error())) return {};
    return Unexpected(apperr::Wrap("read", path_, data.error()));
  }
  VELNOR_ASSIGN_OR_RETURN(boost::json::value v, base::json::Parse(*data));
  // Parsed into a local first: both error returns come before the clear() calls below, which is
  // what keeps the old roots when the file is malformed.
  RegistryFile file;
  VELNOR_RETURN_IF_ERROR(base::json::ReadRecord(v, &file, "fs.registryFile"));

  dirs_.clear();
  order_.clear();
  for (RootInfo& r : file.dirs) {
    // The name must be completed before the id, which falls back to it. A record with only
    // root_path "/w/one" gets the name "one" and then the id "one"; one named "named" at "/w/x"
    // gets the id "named", not "x".
    if (r.name.empty()) r.name = paths::Base(r.root_path);
    if (r.id.empty()) r.id = r.name;
    // A bad record is skipped without failing the load, and of two records with the same id the
    // first wins. Skipped records vanish from the file at the next save.
    if (InvalidID(r.id) || dirs_.contains(r.id)) continue;
    r.home_dir = home_dir_;
    order_.push_back(r.id);
    // The key needs its own copy because r, its id included, is moved into the map by the same
    // call.
    std::string id = r.id;
    dirs_.emplace(std::move(id), std::move(r));
  }
  return {};
}

std::vector<RootInfo> Registry::List() const {
  std::lock_guard lock(mu_);
  std::vector<RootInfo> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) {
    if (auto it = dirs_.find(id); it != dirs_.end()) out.push_back(it->second);
  }
  return out;
}

std::optional<RootInfo> Registry::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = dirs_.find(std::string(id));
  if (it == dirs_.end()) return std::nullopt;
  return it->second;
}

// The caller must hold mu_. Locking it here would deadlock, since std::mutex is not recursive.
Status Registry::SaveLocked() const {
  if (path_.empty()) return Unexpected(kErrRegistryPathRequired);
  std::string dir = paths::Dir(path_);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return Unexpected(apperr::Wrap("mkdir", dir, st.error()));
  }
  // Collected by walking order_, not the unordered map: the sequence of "dirs" is what Load later
  // takes as the registry order.
  std::vector<RootInfo> roots;
  for (const std::string& id : order_) {
    if (auto it = dirs_.find(id); it != dirs_.end()) roots.push_back(it->second);
  }
  // Replaced through a temporary sibling: a crash mid-write must not leave a torn registry for
  // the next start.
  if (auto st = base::WriteFileAtomic(path_, EncodeRegistry(roots, order_)); !st) {
    return Unexpected(apperr::Wrap("write", path_, st.error()));
  }
  return {};
}

UpsertResult Registry::UpsertWithMetaLocation(std::string_view root_path,
                                              std::string_view meta_location) {
  auto refuse = [](base::Error err) {
    return UpsertResult{RootInfo{}, Unexpected(std::move(err))};
  };
  if (root_path.empty()) return refuse(kErrRootRequired);
  std::lock_guard lock(mu_);
  base::Time now = base::Time::Now();
  std::string id = paths::Base(root_path);
  // The whole path is searched for NUL as well, because one in a parent element does not show in
  // the base name.
  if (InvalidID(id) || base::HoldsNul(root_path)) return refuse(kErrInvalidDirectoryName);

  RootInfo entry;
  if (auto it = dirs_.find(id); it != dirs_.end()) {
    if (!SameRegistryPath(it->second.root_path, root_path)) {
      return refuse(
          base::Errorf("%w: %q is already managed at %s; rename the directory before adding %s",
                       kErrRootNameExists, id, it->second.root_path, root_path));
    }
    // A refresh keeps the stored path, metadata location and creation time. The meta_location
    // argument is not even validated here, so a bad value passes for a known root.
    entry = it->second;
  } else {
    // Checked before order_ is touched, so a refusal leaves no id without an entry.
    auto location = NormalizeMetaLocation(meta_location);
    if (!location) return refuse(location.error());
    entry = NewRootInfo(id, id, root_path);
    entry.home_dir = home_dir_;
    entry.meta_location = std::move(*location);
    entry.created_at = now;
    order_.push_back(id);
  }
  entry.updated_at = now;
  dirs_[id] = entry;
  // The members are initialized left to right, so entry is already moved from when SaveLocked
  // runs; that is fine because dirs_ holds its own copy.
  return UpsertResult{std::move(entry), SaveLocked()};
}

Result<RootInfo> Registry::Remove(std::string_view root_path) {
  if (root_path.empty()) return Unexpected(kErrRootRequired);
  std::lock_guard lock(mu_);
  std::string path = paths::Clean(root_path);
  std::string id = paths::Base(path);
  if (InvalidID(id) || base::HoldsNul(path)) return Unexpected(kErrInvalidDirectoryName);
  auto it = dirs_.find(id);
  if (it == dirs_.end() || paths::Clean(it->second.root_path) != path) {
    return Unexpected(kErrRootNotFound);
  }
  // Copied out first, as erasing invalidates the iterator.
  RootInfo removed = it->second;
  dirs_.erase(it);
  std::erase(order_, id);
  VELNOR_RETURN_IF_ERROR(SaveLocked());
  return removed;
}

Result<RootInfo> Registry::Rename(std::string_view id_in, std::string_view new_name_in,
                                  std::string_view new_path) {
  std::string id(base::TrimSpace(id_in));
  std::string new_name(base::TrimSpace(new_name_in));
  if (id.empty()) return Unexpected(kErrRootIDRequired);
  if (new_name.empty()) return Unexpected(kErrRootNameRequired);
  if (new_path.empty()) return Unexpected(kErrRootRequired);
  if (base::HoldsNul(new_name) || base::HoldsNul(new_path))
    return Unexpected(kErrInvalidDirectoryName);

  std::lock_guard lock(mu_);
  auto it = dirs_.find(id);
  if (it == dirs_.end()) return Unexpected(kErrRootNotFound);
  // Finding the root itself under new_name is no conflict: with an unchanged name, the call just
  // records a new path.
  if (auto other = dirs_.find(new_name); other != dirs_.end() && other->second.id != id) {
    return Unexpected(base::Errorf("%w: %q is already managed at %s", kErrRootNameExists, new_name,
                                   other->second.root_path));
  }
  auto saved_dirs = dirs_;
  auto saved_order = order_;
  RootInfo old = it->second;
  std::string clean_path = paths::Clean(new_path);
  // Runs before the maps change, so a failure here can return with the registry untouched. The
  // step it returns is kept for the case that the save fails.
  VELNOR_ASSIGN_OR_RETURN(UndoStep undo, RenameHomeMeta(new_name, clean_path, old));

  RootInfo entry = old;
  entry.id = new_name;
  entry.name = new_name;
  entry.root_path = clean_path;
  entry.updated_at = base::Time::Now();
  // Erase before insert: when new_name equals id, the other order would delete the entry just
  // stored.
  dirs_.erase(id);
  dirs_[new_name] = entry;
  if (auto pos = std::find(order_.begin(), order_.end(), id); pos != order_.end()) {
    *pos = new_name;
  }
  if (auto st = SaveLocked(); !st) {
    dirs_ = std::move(saved_dirs);
    order_ = std::move(saved_order);
    undo();
    return Unexpected(st.error());
  }
  return entry;
}

}  // namespace velnor::fs
