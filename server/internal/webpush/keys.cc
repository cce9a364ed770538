// The VAPID key pair and its file.
#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/webpush/internal/crypto.h"
#include "server/internal/webpush/internal/files.h"
#include "server/internal/webpush/webpush.h"

namespace velnor::webpush {
namespace {

// The JSON form of the key file. Both keys are held as base64url text, the form in which Config
// carries them and Deliver decodes them.
struct PersistedVAPIDKeys {
  std::string public_key, private_key, subject;
  base::Time created_at;
};
template <class V>
void Describe(V& v, PersistedVAPIDKeys& r) {
  v.Field("public_key", r.public_key);
  v.Field("private_key", r.private_key);
  v.OmitEmpty("subject", r.subject);
  v.Field("created_at", r.created_at);
}

}  // namespace

base::Status WriteStateFile(const std::string& path, std::string_view data) {
  // Owner-only: the key file holds the private key, the subscriptions the browsers' secrets.
  return base::WriteFileAtomic(path, data, {.mode = 0600, .mkdir_mode = 0755});
}

base::Result<Config> EnsureConfig(const config::Environment& env, bool enabled,
                                  std::string_view subject) {
  Config cfg{.subject = std::string(base::TrimSpace(subject))};
  // When disabled, only the subject is filled in, and no directory is resolved and no key file
  // made.
  if (!enabled) return cfg;
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  const std::string path = base::paths::Join({dir, std::string(kVAPIDFileName)});

  PersistedVAPIDKeys keys;
  auto text = base::ReadFile(path);
  bool make = false;
  if (!text) {
    // Only an absent file leads to new keys. Other read errors, and text that does not parse, are
    // returned, because browser subscriptions are bound to the public key and replacing it would
    // cut them off.
    if (!base::IsNotExist(text.error())) return base::Unexpected(text.error());
    make = true;
  } else {
    VELNOR_RETURN_IF_ERROR(base::json::DecodeText(*text, &keys));
    // The two halves must match, so if either is missing both are made again.
    make = keys.public_key.empty() || keys.private_key.empty();
  }
  if (make) {
    VELNOR_ASSIGN_OR_RETURN(RawKeyPair pair, GenerateKeyPair());
    keys = {.public_key = base::Base64URLEncode(pair.public_key),
            .private_key = base::Base64URLEncode(pair.private_key),
            .subject = cfg.subject,
            .created_at = base::Time::Now()};
    VELNOR_ASSIGN_OR_RETURN(std::string out, base::json::EncodeText(keys, {.indent = "  "}));
    // Saved before the config is returned: a failed write ends in an error rather than in keys
    // that would be lost at the next start.
    VELNOR_RETURN_IF_ERROR(WriteStateFile(path, out + "\n"));
  }
  // The subject stays the caller's, not the one in the file, so a changed contact takes effect
  // without new keys.
  cfg.public_key = keys.public_key;
  cfg.private_key = keys.private_key;
  cfg.enabled = true;
  return cfg;
}

}  // namespace velnor::webpush
