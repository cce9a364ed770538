// The Web Push message encryption ("aes128gcm" with the P-256 key agreement of the browser's
// subscription) and the VAPID token (ES256 JWT), with raw byte strings in and out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::webpush {

inline constexpr size_t kPointSize = 65;   // uncompressed P-256 point
inline constexpr size_t kScalarSize = 32;  // P-256 private scalar
inline constexpr uint32_t kRecordSize = 4096;

// A P-256 key pair as raw bytes.
struct RawKeyPair {
  std::string public_key;   // 65 bytes, 0x04 || x || y
  std::string private_key;  // 32 bytes, big-endian
};
base::Result<RawKeyPair> GenerateKeyPair();

// The encrypted body of one push message for the subscription's keys (ua_public: the 65-byte
// point, auth: its 16-byte secret): one record with a fresh sender key and salt.
base::Result<std::string> EncryptMessage(std::string_view plaintext, std::string_view ua_public,
                                         std::string_view auth);
// The same with the sender key pair and salt given (known-answer tests only: a salt must never
// be reused).
base::Result<std::string> EncryptMessageWith(std::string_view plaintext, std::string_view ua_public,
                                             std::string_view auth, const RawKeyPair& sender,
                                             std::string_view salt,
                                             uint32_t record_size = kRecordSize);

// The signed VAPID token for one audience ("https://push.example.net"), subject and expiry
// (Unix seconds), signed with the key pair.
base::Result<std::string> VAPIDToken(std::string_view audience, std::string_view subject,
                                     int64_t expires_unix, const RawKeyPair& key);

// The VAPID audience of an endpoint: its scheme and host with the port it names.
base::Result<std::string> VAPIDAudience(std::string_view endpoint);
// The token's subject for the configured contact: an e-mail address gets "mailto:", an https
// address (or one already with "mailto:") stays as it is.
std::string VAPIDSubject(std::string_view contact);

}  // namespace velnor::webpush
