// The registry of managed roots: the project directories the service works on, kept in
// registry.json in the state directory and in memory in registry order.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/errors.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"

namespace velnor::fs {

// "root name already exists": wrapped by every conflict of ids; compare with base::Is.
extern const base::Error kErrRootNameExists;
extern const base::Error kErrRootNotFound;          // "root not found"
extern const base::Error kErrInvalidDirectoryName;  // "invalid directory name"
extern const base::Error kErrRegistryPathRequired;  // "registry path required"

// The registry file's name in the state directory.
inline constexpr std::string_view kRegistryFile = "registry.json";

// What UpsertWithMetaLocation did: the root it stored, and the outcome of the call. A refused call
// stores nothing: root is empty and status holds the refusal. When only saving the file fails,
// root is the entry stored in memory (the file lags behind until a later save succeeds) and
// status holds the save's error.
struct [[nodiscard]] UpsertResult {
  RootInfo root;
  base::Status status;
};

// Thread-safe: every operation holds one lock from start to end, file writes included.
class Registry {
 public:
  // A registry over the file at path; empty until Load. Every root it holds gets home_dir as the
  // home directory of its metadata location.
  Registry(std::string path, std::string home_dir);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::string& path() const { return path_; }

  // Replaces the roots with those of the file. A missing file leaves the registry as it is; an
  // unreadable or malformed one is an error and changes nothing.
  base::Status Load();
  // Copies of all roots in registry order.
  std::vector<RootInfo> List() const;
  // The root with exactly this id.
  std::optional<RootInfo> Get(std::string_view id) const;
  // Adds a root for a directory (its id is the directory's base name), or refreshes the one
  // already registered for it; saves. The metadata location applies to a new root only.
  UpsertResult UpsertWithMetaLocation(std::string_view root_path, std::string_view meta_location);
  // Removes the root registered at exactly this (cleaned) path; saves.
  base::Result<RootInfo> Remove(std::string_view root_path);
  // Gives a root a new id, name and path, moving a home metadata directory along; saves, and
  // undoes everything when the save fails.
  base::Result<RootInfo> Rename(std::string_view id, std::string_view new_name,
                                std::string_view new_path);

 private:
  base::Status SaveLocked() const;

  const std::string path_;
  const std::string home_dir_;
  mutable std::mutex mu_;  // guards dirs_ and order_
  std::unordered_map<std::string, RootInfo> dirs_;
  std::vector<std::string> order_;
};

// The registry over registry.json in env's state directory, its roots under env's home; fails only
// when the state directory cannot be named.
base::Result<std::unique_ptr<Registry>> NewDefaultRegistry(const config::Environment& env);

// The registry file's bytes for roots in order: {"dirs": [...], "order": [...]}, two-space
// indentation, <, > and & escaped, no final newline.
std::string EncodeRegistry(const std::vector<RootInfo>& roots,
                           const std::vector<std::string>& order);

// Whether two spellings name the same directory for the conflict test of adding a root: both
// trimmed, cleaned, made absolute and lower-cased.
bool SameRegistryPath(std::string_view a, std::string_view b);

}  // namespace velnor::fs
