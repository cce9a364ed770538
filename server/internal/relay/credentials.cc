/*
 * Keeps the relay and quillet credentials in credentials.json and the device's identifier in
 * device.json, both in the state directory. The Describe templates tie the records to their JSON
 * members for reading and writing alike. Loading takes the store's mutex shared; each change takes
 * the state import lock first and the mutex second, an order that new code must keep to avoid a
 * deadlock. The functions ending in Locked expect the mutex to be held already.
 */
#include "server/internal/relay/credentials.h"

#include <mutex>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"

namespace velnor::relay {
namespace json = boost::json;

// The files' members; what is not text (or, for the two parts, not an object) reads as empty.
template <class V>
void Describe(V& v, RelayCredentials& r) {
  v.Field("device_token", r.device_token, {.loose = true});
  v.Field("node_id", r.node_id, {.loose = true});
  // Left out of the file when empty, while the other members are written even without a value.
  v.OmitEmpty("node_name", r.node_name, {.loose = true});
  v.Field("endpoint", r.endpoint, {.loose = true});
}

template <class V>
void Describe(V& v, QuilletCredentials& r) {
  v.Field("token", r.token, {.loose = true});
}

template <class V>
void Describe(V& v, Credentials& r) {
  v.Field("relay", r.relay, {.loose = true});
  v.Field("quillet", r.quillet, {.loose = true});
}

namespace {

// device.json.
struct DeviceFile {
  std::string device_id;
};

template <class V>
void Describe(V& v, DeviceFile& r) {
  v.Field("device_id", r.device_id, {.loose = true});
}

}  // namespace

base::Result<std::unique_ptr<CredentialsStore>> CredentialsStore::New(std::string_view state_dir) {
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(state_dir, 0755));
  return std::unique_ptr<CredentialsStore>(
      new CredentialsStore(base::paths::Join({state_dir, "credentials.json"})));
}

base::Result<Credentials> CredentialsStore::Load() const {
  std::shared_lock lock(mu_);
  return LoadLocked();
}

base::Result<Credentials> CredentialsStore::LoadLocked() const {
  auto data = base::ReadFile(path_);
  if (!data) {
    // A missing file means empty credentials, which lets SaveQuillet work before any relay
    // credentials exist. Other read errors are passed on.
    if (base::IsNotExist(data.error())) return Credentials{};
    return base::Unexpected(data.error());
  }
  VELNOR_ASSIGN_OR_RETURN(json::object root, base::json::ParseObject(*data));
  Credentials c;
  VELNOR_RETURN_IF_ERROR(base::json::ReadRecord(json::value(std::move(root)), &c, "credentials"));
  return c;
}

// Written to a temporary sibling (0600) that then replaces the file: a crash in the middle
// leaves the previous credentials, never a torn file that would stop the relay from starting.
base::Status CredentialsStore::WriteLocked(const Credentials& c) {
  const json::object root = base::json::RecordObject(c);
  return base::WriteFileAtomic(path_, base::json::WriteIndent(root), {.mode = 0600});
}

// Writes the whole record, so the quillet token in c replaces the stored one. The required values
// are checked without their outer spaces but saved as given.
base::Status CredentialsStore::Save(const Credentials& c) {
  if (base::TrimSpace(c.relay.device_token).empty() || base::TrimSpace(c.relay.endpoint).empty()) {
    return base::Unexpected(base::NewError("relay credentials require device_token and endpoint"));
  }
  std::shared_lock import_lock(base::StateImportLock());
  std::unique_lock lock(mu_);
  return WriteLocked(c);
}

base::Status CredentialsStore::SaveQuillet(std::string_view token) {
  std::string t(base::TrimSpace(token));
  if (t.empty()) return base::Unexpected(base::NewError("quillet credentials require token"));
  std::shared_lock import_lock(base::StateImportLock());
  std::unique_lock lock(mu_);
  // Reading and writing happen under one exclusive lock, so no other change through this store can
  // slip in between. Load would lock the same mutex again, which a shared_mutex does not allow.
  VELNOR_ASSIGN_OR_RETURN(Credentials c, LoadLocked());
  c.quillet.token = t;
  return WriteLocked(c);
}

base::Status CredentialsStore::Clear() {
  std::shared_lock import_lock(base::StateImportLock());
  std::unique_lock lock(mu_);
  auto st = base::RemoveFile(path_);
  // A file that is already gone is the wanted result, so clearing twice succeeds.
  if (!st && base::IsNotExist(st.error())) return {};
  return st;
}

base::Result<std::string> GetOrCreateDeviceID(std::string_view state_dir) {
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(state_dir, 0755));
  std::string path = base::paths::Join({state_dir, "device.json"});
  auto data = base::ReadFile(path);
  if (data) {
    VELNOR_ASSIGN_OR_RETURN(json::object root, base::json::ParseObject(*data));
    DeviceFile file;
    VELNOR_RETURN_IF_ERROR(
        base::json::ReadRecord(json::value(std::move(root)), &file, "device file"));
    std::string id(base::TrimSpace(file.device_id));
    // A blank identifier falls through to a new one. A file that cannot be read or parsed is an
    // error instead, so the device does not silently change its identity.
    if (!id.empty()) return id;
  } else if (!base::IsNotExist(data.error())) {
    return base::Unexpected(data.error());
  }
  // 18 random bytes give 24 Base64 characters without padding, 27 with the prefix.
  std::string id = "vd_" + base::Base64URLEncode(base::RandomBytes(18));
  VELNOR_RETURN_IF_ERROR(base::WriteFileAtomic(
      path, base::json::WriteIndent(base::json::RecordObject(DeviceFile{id})), {.mode = 0644}));
  return id;
}

base::Status AttachDeviceID(std::string_view state_dir, net::Headers& headers) {
  VELNOR_ASSIGN_OR_RETURN(std::string id, GetOrCreateDeviceID(state_dir));
  if (!id.empty()) headers.Set("X-Velnor-Device-ID", id);
  return {};
}

}  // namespace velnor::relay
