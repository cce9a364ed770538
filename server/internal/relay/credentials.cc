#include "server/internal/relay/credentials.h"

#include <mutex>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"

namespace velnor::relay {
namespace json = boost::json;

namespace {

std::string StringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->as_string());
}

const json::object* ObjectField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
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
    if (base::IsNotExist(data.error())) return Credentials{};
    return base::Unexpected(data.error());
  }
  VELNOR_ASSIGN_OR_RETURN(json::object root, base::json::ParseObject(*data));
  Credentials c;
  if (const json::object* r = ObjectField(root, "relay")) {
    c.relay.device_token = StringField(*r, "device_token");
    c.relay.node_id = StringField(*r, "node_id");
    c.relay.node_name = StringField(*r, "node_name");
    c.relay.endpoint = StringField(*r, "endpoint");
  }
  if (const json::object* q = ObjectField(root, "quillet"))
    c.quillet.token = StringField(*q, "token");
  return c;
}

// Written to a temporary sibling (0600) that then replaces the file: a crash in the middle
// leaves the previous credentials, never a torn file that would stop the relay from starting.
base::Status CredentialsStore::WriteLocked(const Credentials& c) {
  json::object relay;
  relay["device_token"] = c.relay.device_token;
  relay["node_id"] = c.relay.node_id;
  if (!c.relay.node_name.empty()) relay["node_name"] = c.relay.node_name;
  relay["endpoint"] = c.relay.endpoint;
  json::object quillet;
  quillet["token"] = c.quillet.token;
  json::object root;
  root["relay"] = std::move(relay);
  root["quillet"] = std::move(quillet);
  return base::WriteFileAtomic(path_, base::json::WriteIndent(root), {.mode = 0600});
}

base::Status CredentialsStore::Save(const Credentials& c) {
  if (base::TrimSpace(c.relay.device_token).empty() || base::TrimSpace(c.relay.endpoint).empty()) {
    return base::Unexpected(base::NewError("relay credentials require device_token and endpoint"));
  }
  std::unique_lock lock(mu_);
  return WriteLocked(c);
}

base::Status CredentialsStore::SaveQuillet(std::string_view token) {
  std::string t(base::TrimSpace(token));
  if (t.empty()) return base::Unexpected(base::NewError("quillet credentials require token"));
  std::unique_lock lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(Credentials c, LoadLocked());
  c.quillet.token = t;
  return WriteLocked(c);
}

base::Status CredentialsStore::Clear() {
  std::unique_lock lock(mu_);
  auto st = base::RemoveFile(path_);
  if (!st && base::IsNotExist(st.error())) return {};
  return st;
}

base::Result<std::string> GetOrCreateDeviceID(std::string_view state_dir) {
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(state_dir, 0755));
  std::string path = base::paths::Join({state_dir, "device.json"});
  auto data = base::ReadFile(path);
  if (data) {
    VELNOR_ASSIGN_OR_RETURN(json::object root, base::json::ParseObject(*data));
    std::string id(base::TrimSpace(StringField(root, "device_id")));
    if (!id.empty()) return id;
  } else if (!base::IsNotExist(data.error())) {
    return base::Unexpected(data.error());
  }
  std::string id = "vd_" + base::Base64URLEncode(base::RandomBytes(18));
  json::object root;
  root["device_id"] = id;
  VELNOR_RETURN_IF_ERROR(
      base::WriteFileAtomic(path, base::json::WriteIndent(root), {.mode = 0644}));
  return id;
}

base::Status AttachDeviceID(std::string_view state_dir, net::Headers& headers) {
  VELNOR_ASSIGN_OR_RETURN(std::string id, GetOrCreateDeviceID(state_dir));
  if (!id.empty()) headers.Set("X-Velnor-Device-ID", id);
  return {};
}

}  // namespace velnor::relay
