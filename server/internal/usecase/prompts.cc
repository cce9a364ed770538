// The saved-prompt store and the use cases that save and delete a prompt.
#include "server/internal/usecase/prompts.h"

#include <mutex>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/usecase/candidates.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

namespace bj = boost::json;

const base::Error kErrPromptTextRequired = base::NewError("prompt text required");
const base::Error kErrPromptStoreNotConfigured = base::NewError("prompt store not configured");

namespace {

constexpr std::string_view kPromptsFile = "prompts.json";

// The list as written: trimmed, no blank entries, the newest 50.
std::vector<std::string> Tidy(std::vector<std::string> items) {
  // Works on trimmed copies and keeps the order, oldest first. The cap is applied after blank
  // entries are gone, so they do not use up places.
  std::vector<std::string> out;
  out.reserve(items.size());
  for (std::string& s : items) {
    std::string t = base::Trimmed(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  // New prompts are added at the end, so the surplus is cut from the front: with 53 entries and a
  // cap of 50, the first three go. The size check keeps the iterator arithmetic within the vector.
  if (out.size() > kMaxSavedPrompts) out.erase(out.begin(), out.end() - kMaxSavedPrompts);
  return out;
}

// A file that does not exist reads as an empty list, which is the state before the first save.
// Other read errors, bad JSON and wrong types are returned, so that Change stops before it
// overwrites a file it could not understand.
base::Result<std::vector<std::string>> ReadList(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::vector<std::string>{};
    return base::Unexpected(data.error());
  }
  VELNOR_ASSIGN_OR_RETURN(bj::value v, base::json::Parse(*data));
  std::vector<std::string> items;
  if (v.is_null()) return items;
  if (!v.is_array()) return base::Unexpected(base::json::TypeError(v, "", "[]string"));
  for (const bj::value& e : v.as_array()) {
    // A null element is accepted as an empty string, which Tidy then drops; other non-string
    // elements fail the whole read.
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return base::Unexpected(base::json::TypeError(e, "", "string"));
    items.emplace_back(e.as_string());
  }
  return Tidy(std::move(items));
}

// An empty list is handed on as nullopt, not as an empty array.
bj::value ItemsJson(const std::vector<std::string>& items) {
  bj::object o;
  o["items"] = base::json::StringArrayOrNull(
      items.empty() ? std::nullopt : std::optional<std::vector<std::string>>(items));
  return o;
}

}  // namespace

// Reads need no lock: the file is only ever replaced whole by a rename.
base::Result<std::vector<std::string>> PromptStore::Load() const {
  if (file_path_.empty()) return base::Unexpected(kErrPromptStoreNotConfigured);
  return ReadList(file_path_);
}

// Walks the list backwards so that the newest prompts come first and a limit keeps the most recent
// matches. A limit of 0 or less means no limit. Cancellation is checked before each entry and
// discards the matches found so far.
base::Result<std::vector<std::string>> PromptStore::Search(const base::Context& ctx,
                                                           std::string_view query,
                                                           int limit) const {
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> items, Load());
  const std::string q = base::Trimmed(base::ToLower(query));
  std::vector<std::string> out;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    std::string t = base::Trimmed(*it);
    if (t.empty() || !MatchesCandidateName(t, q)) continue;
    out.push_back(std::move(t));
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
  }
  return out;
}

base::Status PromptStore::SaveLocked(const std::vector<std::string>& items) {
  bj::array arr;
  for (const std::string& s : items) arr.emplace_back(s);
  return base::WriteFileAtomic(file_path_, base::json::WriteIndent(arr), {.mode = 0644});
}

// The shared path of Append and Delete: read, edit, tidy, write. The returned list is the one just
// written, and a failure at any step before the write leaves the file as it was.
base::Result<std::vector<std::string>> PromptStore::Change(std::string_view text,
                                                           const ListEdit& edit) {
  std::string t = base::Trimmed(text);
  if (t.empty()) return base::Unexpected(kErrPromptTextRequired);
  if (file_path_.empty()) return base::Unexpected(kErrPromptStoreNotConfigured);
  // Taken in shared mode, so changes do not block one another here, only a holder of the exclusive
  // lock.
  std::shared_lock import_lock(base::StateImportLock());
  // Held from the read to the write. Otherwise two changes could start from the same list and the
  // later write would lose the earlier one. The lock is looked up by path because the use cases
  // build a new store for each call, so one inside the store would protect nothing.
  std::lock_guard lock(base::PathLock(file_path_));
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> items, ReadList(file_path_));
  edit(items, std::move(t));
  // Tidied again because the edit may have pushed the list one over the cap.
  items = Tidy(std::move(items));
  VELNOR_RETURN_IF_ERROR(SaveLocked(items));
  return items;
}

// Saving a text that is already there moves it to the newest place instead of duplicating it: a,
// b, c with "a" appended becomes b, c, a. The comparison is exact, which works because the stored
// entries and the new text are both trimmed.
base::Result<std::vector<std::string>> PromptStore::Append(std::string_view text) {
  return Change(text, [](std::vector<std::string>& items, std::string t) {
    std::erase(items, t);
    items.push_back(std::move(t));
  });
}

// Deleting a text that is not in the list succeeds and returns the list unchanged, though the file
// is still rewritten.
base::Result<std::vector<std::string>> PromptStore::Delete(std::string_view text) {
  return Change(text, [](std::vector<std::string>& items, std::string t) { std::erase(items, t); });
}

// Creates the state directory if needed, but not the file, which first appears with the first
// change.
base::Result<std::shared_ptr<PromptStore>> NewPromptStore(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  if (base::TrimSpace(dir).empty()) return base::Unexpected(kErrPromptStoreNotConfigured);
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return std::make_shared<PromptStore>(base::paths::Join({dir, kPromptsFile}));
}

bj::value ToJson(const SavePromptOutput& v) { return ItemsJson(v.items); }
bj::value ToJson(const DeletePromptOutput& v) { return ItemsJson(v.items); }

// ---- use cases ----

namespace {

// A store for a change of text: a blank text is refused first. The service's surroundings name
// the state directory; the registry need offer nothing else.
base::Result<std::shared_ptr<PromptStore>> StoreOf(Registry* registry, const std::string& text) {
  // Checked ahead of NewPromptStore, so that a refused request does not create the state
  // directory.
  if (base::TrimSpace(text).empty()) return base::Unexpected(kErrPromptTextRequired);
  auto* src = Capability<EnvironmentSource>(registry);
  if (src == nullptr) return base::Unexpected(kErrPromptStoreNotConfigured);
  return NewPromptStore(src->GetEnvironment());
}

}  // namespace

base::Result<SavePromptOutput> Service::SavePrompt(const base::Context&, const std::string& text) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<PromptStore> store, StoreOf(registry_, text));
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> items, store->Append(text));
  return SavePromptOutput{std::move(items)};
}

base::Result<DeletePromptOutput> Service::DeletePrompt(const base::Context&,
                                                       const std::string& text) {
  VELNOR_ASSIGN_OR_RETURN(std::shared_ptr<PromptStore> store, StoreOf(registry_, text));
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> items, store->Delete(text));
  return DeletePromptOutput{std::move(items)};
}

}  // namespace velnor::usecase
