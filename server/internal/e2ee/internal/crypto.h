// The building blocks of the e2ee cryptography, for the package's own files and its tests.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "server/internal/e2ee/crypto.h"

namespace velnor::e2ee::internal {

// The labels mixed into the proofs and the key schedule. The browser application uses the same
// texts; changing one breaks every client.
inline constexpr std::string_view kOpenLabel = "velnor-e2ee-open";         // client -> node
inline constexpr std::string_view kAcceptLabel = "velnor-e2ee-accept";     // node -> client
inline constexpr std::string_view kRequestLabel = "velnor-e2ee-reqproof";  // every request
inline constexpr std::string_view kTransportLabel = "velnor-sk";           // second HKDF step
static_assert(kOpenLabel.size() == 16 && kAcceptLabel.size() == 18 && kRequestLabel.size() == 20 &&
              kTransportLabel.size() == 9);

// The elements in order, each preceded by the byte 0x1F unless the text built so far is empty.
std::string JoinParts(std::initializer_list<std::string_view> parts);

// HMAC-SHA256 over the SHA-256 digest of the label and parts joined, keyed with the secret's
// bytes; in standard base64.
std::string BuildProof(std::string_view secret, std::string_view label,
                       std::initializer_list<std::string_view> parts);

// n bytes of HKDF-SHA256 (extract then expand); no salt is the RFC's default of zero bytes.
base::Result<std::string> HKDFBytes(std::string_view secret, std::optional<std::string_view> salt,
                                    std::string_view info, size_t n);

// The 32-byte P-256 shared secret of a private and a public key.
base::Result<std::string> SharedSecret(const PrivateKey& private_key, const PublicKey& public_key);

// A private key from its 32-byte big-endian scalar (fixed keys of test vectors).
base::Result<PrivateKey> PrivateKeyFromScalar(std::string_view scalar);

// EncryptBytes with the nonce given (12 raw bytes) instead of a random one. Never reuse a nonce
// under one key: outside known-answer tests only EncryptBytes calls this.
base::Result<CipherEnvelope> SealWithNonce(std::string_view key, std::string_view nonce,
                                           std::string_view plaintext);

// The next nonce of nonces, or without them a fresh random one (12 raw bytes).
base::Result<std::string> NextNonce(NonceSequence* nonces);

// AES-GCM under one key for many messages in a row (the chunks of one body): the key schedule
// and the cipher context are made once. Each message gets a nonce as EncryptBytes gives it, from
// nonces when given (they must outlive the sealer). One object serves one thread at a time.
class Sealer {
 public:
  // The key's error ("crypto/aes: invalid key size <n>") for a bad key.
  static base::Result<Sealer> New(std::string_view key, NonceSequence* nonces = nullptr);
  ~Sealer();
  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;

  // Appends to *out the compact JSON of the envelope of the parts' bytes joined, exactly as
  // EncodeEnvelope writes it; the parts are sealed where they lie, never copied together.
  base::Status AppendEnvelope(std::initializer_list<std::string_view> parts, std::string* out);
  // The length AppendEnvelope adds for a plaintext of n bytes.
  static size_t EnvelopeLength(size_t n);

 private:
  struct State;
  explicit Sealer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velnor::e2ee::internal
