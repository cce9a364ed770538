// The subscription file.
#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/webpush/internal/files.h"
#include "server/internal/webpush/webpush.h"

namespace velnor::webpush {

template <class V>
void Describe(V& v, SubscriptionKeys& r) {
  v.Field("auth", r.auth);
  v.Field("p256dh", r.p256dh);
}
// These names are the format of the file on disk. Renaming one would leave the values of existing
// files unread.
template <class V>
void Describe(V& v, Subscription& r) {
  v.Field("id", r.id);
  v.Field("endpoint", r.endpoint);
  v.Field("keys", r.keys);
  v.OmitEmpty("user_agent", r.user_agent);
  v.OmitEmpty("platform", r.platform);
  v.Field("enabled", r.enabled);
  v.OmitEmpty("last_error", r.last_error);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
}
VELNOR_JSON_RECORD(Subscription);

namespace {

constexpr size_t kIDBytes = 24;

// The last 24 bytes of the endpoint, or all of it if it is shorter: one of 30 bytes loses its
// first six. The end is used because endpoints of one push service begin alike.
std::string IDFromEndpoint(std::string_view endpoint) {
  return std::string(endpoint.size() <= kIDBytes ? endpoint
                                                 : endpoint.substr(endpoint.size() - kIDBytes));
}

}  // namespace

Store::Store(std::string path, std::function<base::Time()> now)
    : path_(std::move(path)), now_(now ? std::move(now) : [] { return base::Time::Now(); }) {}

base::Result<std::unique_ptr<Store>> NewStore(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  return std::make_unique<Store>(base::paths::Join({dir, std::string(kSubscriptionsFileName)}));
}

// The caller must hold mu_. A missing or blank file is an empty list, but a failed read or bad
// JSON is an error. The methods that change the list stop at that error, so they never write over
// a file they could not read.
base::Result<std::vector<Subscription>> Store::loadLocked() {
  std::vector<Subscription> subs;
  auto text = base::ReadFile(path_);
  if (!text) {
    if (base::IsNotExist(text.error())) return subs;
    return base::Unexpected(text.error());
  }
  if (base::TrimSpace(*text).empty()) return subs;
  VELNOR_RETURN_IF_ERROR(base::json::DecodeText(*text, &subs));
  return subs;
}

// Writes the whole list, so the caller must have held mu_ since loading it; a change made in
// between would be lost.
base::Status Store::saveLocked(const std::vector<Subscription>& subs) {
  VELNOR_ASSIGN_OR_RETURN(std::string text, base::json::EncodeText(subs, {.indent = "  "}));
  return WriteStateFile(path_, text + "\n");
}

base::Result<std::vector<Subscription>> Store::List() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

base::Result<std::optional<Subscription>> Store::GetByEndpoint(std::string_view endpoint) {
  std::string_view want = base::TrimSpace(endpoint);
  // A blank endpoint gives an empty optional, the same answer as one that is not stored, and not
  // an error.
  if (want.empty()) return std::optional<Subscription>();
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(std::vector<Subscription> subs, loadLocked());
  for (Subscription& s : subs) {
    if (s.endpoint == want) return std::optional<Subscription>(std::move(s));
  }
  return std::optional<Subscription>();
}

// Adds a subscription or refreshes the one with the same endpoint. ID, enabled flag, last error
// and times in the input are ignored; the store sets them itself. Required fields are checked
// after trimming and before the file is touched.
base::Result<Subscription> Store::Upsert(const Subscription& in) {
  Subscription sub = in;
  sub.endpoint = base::Trimmed(in.endpoint);
  sub.keys.auth = base::Trimmed(in.keys.auth);
  sub.keys.p256dh = base::Trimmed(in.keys.p256dh);
  if (sub.endpoint.empty() || sub.keys.auth.empty() || sub.keys.p256dh.empty()) {
    return base::Unexpected(kErrKeysRequired);
  }
  sub.user_agent = base::Trimmed(in.user_agent);
  sub.platform = base::Trimmed(in.platform);
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(std::vector<Subscription> subs, loadLocked());
  const base::Time now = now_();
  Subscription* stored = nullptr;
  for (Subscription& s : subs) {
    if (s.endpoint != sub.endpoint) continue;
    // A refreshed entry keeps its ID and creation time. The browser may have made new keys, so the
    // old error no longer applies and the entry is enabled again.
    s.keys = sub.keys;
    s.user_agent = sub.user_agent;
    s.platform = sub.platform;
    s.enabled = true;
    s.last_error.clear();
    s.updated_at = now;
    stored = &s;
    break;
  }
  if (stored == nullptr) {
    sub.id = IDFromEndpoint(sub.endpoint);
    sub.enabled = true;
    sub.last_error.clear();
    sub.created_at = sub.updated_at = now;
    subs.push_back(std::move(sub));
    // Taken after push_back, which may move the elements. Nothing is added to the vector after
    // this, so the pointer holds until the copy.
    stored = &subs.back();
  }
  Subscription result = *stored;
  VELNOR_RETURN_IF_ERROR(saveLocked(subs));
  return result;
}

// Shared by both deletions, with the member to compare passed as a pointer. Each match is erased.
// A value that is not found still rewrites the file and succeeds, and a blank one returns before
// the file is read.
base::Status Store::removeIf(std::string_view value, std::string Subscription::*field) {
  std::string_view want = base::TrimSpace(value);
  if (want.empty()) return {};
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(std::vector<Subscription> subs, loadLocked());
  std::erase_if(subs, [&](const Subscription& s) { return s.*field == want; });
  return saveLocked(subs);
}

base::Status Store::Delete(std::string_view endpoint) {
  return removeIf(endpoint, &Subscription::endpoint);
}

base::Status Store::DeleteByID(std::string_view id) { return removeIf(id, &Subscription::id); }

// Records the failure but leaves the entry enabled, so the next notification tries it again. An
// unknown ID changes no entry and is not an error.
base::Status Store::MarkError(std::string_view id, std::string_view message) {
  std::string_view want = base::TrimSpace(id);
  if (want.empty()) return {};
  std::lock_guard lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(std::vector<Subscription> subs, loadLocked());
  for (Subscription& s : subs) {
    if (s.id != want) continue;
    s.last_error = base::Trimmed(message);
    s.updated_at = now_();
    break;
  }
  return saveLocked(subs);
}

}  // namespace velnor::webpush
