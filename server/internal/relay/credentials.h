// What binding to the relay leaves behind: the credentials in credentials.json (the tunnel's
// device token, the node's id and name, the tunnel endpoint, the Quillet token) and the
// installation's device id in device.json. Both live in the state directory, which the caller
// gives.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/net/headers.h"

namespace velnor::relay {

struct RelayCredentials {
  std::string device_token;
  std::string node_id;
  std::string node_name;  // left out of the file when empty
  std::string endpoint;   // the tunnel's "ws" or "wss" URL
};

struct QuilletCredentials {
  std::string token;
};

struct Credentials {
  RelayCredentials relay;
  QuilletCredentials quillet;
  // Bound to the relay: device token and endpoint both present (as stored, untrimmed).
  bool Bound() const { return !relay.device_token.empty() && !relay.endpoint.empty(); }
};

class CredentialsStore {
 public:
  // A store for credentials.json in state_dir, which is created (0755) when missing.
  static base::Result<std::unique_ptr<CredentialsStore>> New(std::string_view state_dir);

  // The stored credentials as stored; empty ones when the file is missing. An unreadable or
  // invalid file gives its error (the caller then has no credentials).
  base::Result<Credentials> Load() const;
  // Replaces the whole record. Device token and endpoint must be non-empty after trimming
  // ("relay credentials require device_token and endpoint"); the values are stored untrimmed.
  base::Status Save(const Credentials& c);
  // Stores the trimmed Quillet token ("quillet credentials require token" when blank) and keeps
  // the relay part; an unreadable or invalid file is returned and left as it is.
  base::Status SaveQuillet(std::string_view token);
  // Removes the file; a missing one is no error.
  base::Status Clear();
  const std::string& path() const { return path_; }

 private:
  explicit CredentialsStore(std::string path) : path_(std::move(path)) {}
  base::Result<Credentials> LoadLocked() const;
  base::Status WriteLocked(const Credentials& c);
  mutable std::shared_mutex mu_;
  std::string path_;
};

// The device id of this installation ("vd_" and 18 random bytes in unpadded base64url), made
// and stored in state_dir/device.json on first use and never changed afterwards. A blank stored
// id is replaced; an unreadable or invalid file is an error (and is left as it is).
base::Result<std::string> GetOrCreateDeviceID(std::string_view state_dir);

// Sets "X-Velnor-Device-ID" from device.json (no header for an empty id); its error is returned
// and the request must not be sent.
base::Status AttachDeviceID(std::string_view state_dir, net::Headers& headers);

}  // namespace velnor::relay
