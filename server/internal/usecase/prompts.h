// Saved prompts: the texts the user keeps for later, for the whole account, in prompts.json of
// the state directory (a JSON array of texts, oldest first, at most 50).
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/config/environment.h"

namespace velnor::usecase {

// Most prompts kept; older ones are dropped.
inline constexpr size_t kMaxSavedPrompts = 50;

// "prompt text required", "prompt store not configured".
extern const base::Error kErrPromptTextRequired;
extern const base::Error kErrPromptStoreNotConfigured;

// The file-backed list. Every store on the same file shares one process-wide lock for its
// read-change-write, and the file is replaced atomically, so readers never see a torn file and
// concurrent saves through different stores lose nothing.
class PromptStore {
 public:
  explicit PromptStore(std::string file_path) : file_path_(std::move(file_path)) {}

  // The stored prompts, oldest first, at most the newest 50.
  base::Result<std::vector<std::string>> Load() const;
  // Matching prompts newest first; a limit of 0 or less is no limit.
  base::Result<std::vector<std::string>> Search(const base::Context& ctx, std::string_view query,
                                                int limit) const;
  // Adds the trimmed text as the newest (an equal earlier copy removed); the list after.
  base::Result<std::vector<std::string>> Append(std::string_view text);
  // Removes every copy of the trimmed text (exact comparison); the list after.
  base::Result<std::vector<std::string>> Delete(std::string_view text);

  const std::string& file_path() const { return file_path_; }

 private:
  using ListEdit = std::function<void(std::vector<std::string>& items, std::string text)>;
  // The read-edit-write of a change of one trimmed, non-blank text, under the file's lock.
  base::Result<std::vector<std::string>> Change(std::string_view text, const ListEdit& edit);
  base::Status SaveLocked(const std::vector<std::string>& items);
  std::string file_path_;
};

// A store on prompts.json of the environment's state directory, which is created (0755) when
// missing.
base::Result<std::shared_ptr<PromptStore>> NewPromptStore(const config::Environment& env);

// The answers of saving and deleting: the list after the change, oldest first; an empty list is
// written as null.
struct SavePromptOutput {
  std::vector<std::string> items;
};
struct DeletePromptOutput {
  std::vector<std::string> items;
};
boost::json::value ToJson(const SavePromptOutput& v);
boost::json::value ToJson(const DeletePromptOutput& v);

}  // namespace velnor::usecase
