// The node's end-to-end encryption configuration in e2ee.json of the state directory: the
// switch of the last start, the node id and the pairing secret that a user enters in a browser.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "server/internal/config/environment.h"

namespace velnor::e2ee {

inline constexpr std::string_view kConfigFileName = "e2ee.json";
// The pairings the node accepted (a digest of each one's client key and nonce, one per line), so
// that a pairing request taken from the wire cannot open a session after a restart either.
inline constexpr std::string_view kPairingsFileName = "e2ee-pairings";

extern const base::Error kErrConfigPathRequired;  // "e2ee config path required"
extern const base::Error kErrPositiveLength;      // "positive byte length required"

struct Config {
  bool enabled = false;
  std::string node_id;         // base62, made once and never changed
  std::string pairing_secret;  // base62, made when encryption is first switched on; a secret
  friend bool operator==(const Config&, const Config&) = default;
};
// The file's members in order: "enabled", "node_id", "pairing_secret", all always present.
boost::json::value ToJson(const Config& v);
// Node id and secret come out trimmed; null reads as the empty configuration.
base::Status FromJson(const boost::json::value& j, Config* out);

// What EnsureConfig found or made.
struct EnsureResult {
  Config config;         // enabled as asked, the node id and the stored or new secret
  bool written = false;  // whether the file was written
};

// The path of e2ee.json in the state directory; the state directory's error when it has none.
base::Result<std::string> DefaultConfigPath(const config::Environment& env);
// The path of the accepted pairings' file in the state directory.
base::Result<std::string> DefaultPairingsPath(const config::Environment& env);
// EnsureConfigAtPath on the default path.
base::Result<EnsureResult> EnsureConfig(const config::Environment& env, bool enabled);
// Loads the file (missing counts as empty), makes a node id when there is none and, when enabled,
// a pairing secret when there is none, and writes the file when a value was made or the stored
// switch differs. Nothing is ever removed: switching off keeps the secret for the next time. The
// file is written atomically with mode 0600 (also replacing a file that others could read), its
// directory made with 0755.
base::Result<EnsureResult> EnsureConfigAtPath(std::string_view path, bool enabled);

}  // namespace velnor::e2ee
