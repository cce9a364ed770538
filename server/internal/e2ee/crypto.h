// The cryptography of end-to-end encryption between a browser and this node: ephemeral P-256
// key pairs, the pairing proofs keyed with the pairing secret, the derivation of a session key,
// request proofs keyed with the session key, and the AES-256-GCM cipher envelope of bodies and
// WebSocket messages. Every function here is pure and may run on any thread; NonceSequence is
// the one object with a state, and it is safe to share between threads.
#pragma once

#include <boost/json/fwd.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::e2ee {

// Size of a session key: the AES-256 key of envelopes and the HMAC key of request proofs.
inline constexpr size_t kSessionKeySize = 32;
// Size of the GCM nonce of an envelope.
inline constexpr size_t kNonceSize = 12;

extern const base::Error kErrEnvelopeRequired;  // "cipher envelope required"
// A session key that sealed as many envelopes as its nonces can count.
extern const base::Error kErrNoncesExhausted;  // "e2ee session nonces exhausted"

// The texts the platform's cipher gives; callers compare with Is.
extern const base::Error kErrInvalidPublicKey;      // "crypto/ecdh: invalid public key"
extern const base::Error kErrAuthenticationFailed;  // "cipher: message authentication failed"

// The nonces of the envelopes this node seals under one session key. The key is the same both
// ways, so an envelope of the node's would open as a client's: whoever carries the traffic could
// hand a reply back as a request's body. Each nonce is therefore the key's mark (8 random bytes
// drawn with the sequence) followed by the count of envelopes sealed before (4 bytes, big-endian),
// and an envelope whose nonce begins with the mark is the node's own. The count never gives a nonce
// twice under the key; a client's 12 random bytes begin with the mark with a chance of 2^-64.
class NonceSequence {
 public:
  static constexpr size_t kMarkSize = 8;
  static constexpr uint64_t kCount = uint64_t{1} << 32;
  // A fresh mark, counting from 0.
  NonceSequence();
  // The mark given (kMarkSize bytes) and the count to go on from, for tests.
  NonceSequence(std::string_view mark, uint64_t next);
  NonceSequence(const NonceSequence&) = delete;
  NonceSequence& operator=(const NonceSequence&) = delete;

  // The next nonce, 12 raw bytes; kErrNoncesExhausted once kCount were given.
  base::Result<std::string> Next();
  // The nonce (12 raw bytes) begins with the mark: one of this sequence's, given or to come.
  bool Marks(std::string_view nonce) const;
  // Every nonce was given: the key seals nothing more.
  bool Exhausted() const { return next_.load(std::memory_order_relaxed) >= kCount; }

 private:
  std::string mark_;
  std::atomic<uint64_t> next_;
};

// The OpenSSL key behind a key object; defined in crypto.cc.
struct KeyHandle;

// A P-256 private key. Move-only; the key material is freed (and wiped) with the object, so an
// ephemeral key is dropped by letting it go out of scope.
class PrivateKey {
 public:
  PrivateKey();
  explicit PrivateKey(std::shared_ptr<KeyHandle> handle);
  ~PrivateKey();
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  bool valid() const { return handle_ != nullptr; }
  const KeyHandle* handle() const { return handle_.get(); }
  // The public key text of this key: standard base64 of the 65-byte uncompressed point.
  std::string PublicKeyText() const;

 private:
  std::shared_ptr<KeyHandle> handle_;
};

// A P-256 public key, checked to be a point of the curve. Cheap to copy.
class PublicKey {
 public:
  PublicKey();
  explicit PublicKey(std::shared_ptr<const KeyHandle> handle);
  ~PublicKey();
  PublicKey(const PublicKey&);
  PublicKey& operator=(const PublicKey&);

  bool valid() const { return handle_ != nullptr; }
  const KeyHandle* handle() const { return handle_.get(); }

 private:
  std::shared_ptr<const KeyHandle> handle_;
};

struct ECDHKeypair {
  PrivateKey private_key;
  std::string public_key;  // standard base64 of the uncompressed point, 88 characters
};

// A new P-256 key pair from the cryptographic random source.
base::Result<ECDHKeypair> GenerateECDHKeypair();
// A public key from its text: standard base64 of a 65-byte uncompressed point. A base64 error is
// returned unchanged; a compressed point, another length or a point off the curve is
// kErrInvalidPublicKey.
base::Result<PublicKey> DecodePublicKey(std::string_view text);

// The 32-byte session key of a pairing: P-256 key agreement, then HKDF-SHA256 salted with the
// digest of the pairing secret over the digest of the handshake's texts, then a second HKDF step.
// The key texts are the texts that travelled; the node passes its own private key and the
// client's public key, a client its own private key and the node's public key (the agreement
// gives both the same shared secret).
base::Result<std::string> DeriveKey(std::string_view pairing_secret, std::string_view node_id,
                                    std::string_view client_key_text,
                                    std::string_view node_key_text, const PrivateKey& private_key,
                                    std::string_view client_nonce, std::string_view server_nonce,
                                    const PublicKey& public_key);

// A fresh server nonce of the handshake: 16 random bytes in standard base64 (24 characters).
std::string NewServerNonce();

// The open proof a client sends to pair: keyed with the pairing secret.
std::string BuildOpenProof(std::string_view pairing_secret, std::string_view node_id,
                           std::string_view client_key_text, std::string_view client_nonce);
// The accept proof the node answers with: keyed with the pairing secret.
std::string BuildAcceptProof(std::string_view pairing_secret, std::string_view node_id,
                             std::string_view client_key_text, std::string_view node_key_text,
                             std::string_view client_nonce, std::string_view server_nonce);
// The proof of one request (HTTP or the WebSocket handshake), keyed with the session key. The
// method is the request's as sent, the path the one the caller defines, the timestamp the text
// the client sent.
std::string BuildRequestProof(std::string_view session_key, std::string_view method,
                              std::string_view path, std::string_view timestamp,
                              std::string_view client_id);
// True when both texts have the same length and the same bytes; the time taken does not depend
// on where they differ.
bool VerifyProof(std::string_view expected, std::string_view given);

// The encrypted form of one message.
struct CipherEnvelope {
  std::string nonce;       // standard base64 of the 12-byte GCM nonce
  std::string ciphertext;  // standard base64 of the ciphertext followed by the 16-byte tag
  friend bool operator==(const CipherEnvelope&, const CipherEnvelope&) = default;
};
// {"nonce": ..., "ciphertext": ...}.
boost::json::value ToJson(const CipherEnvelope& v);
// Unknown keys are ignored, absent or null members stay empty, members of another type are an
// error; a value that is not an object is an error.
base::Status FromJson(const boost::json::value& j, CipherEnvelope* out);
// Compact JSON text of an envelope, without a final newline.
std::string EncodeEnvelope(const CipherEnvelope& v);
// One envelope from JSON text (see FromJson).
base::Result<CipherEnvelope> DecodeEnvelope(std::string_view text);

// AES-GCM under the key (32 bytes for AES-256; 16 and 24 select AES-128 and AES-192) with no
// additional data, under the next nonce of nonces, or without them (a client's way) a fresh
// random one. "crypto/aes: invalid key size <n>" for other key sizes; kErrNoncesExhausted.
// Whatever this node seals for a session takes the session's nonces.
base::Result<CipherEnvelope> EncryptBytes(std::string_view key, std::string_view plaintext,
                                          NonceSequence* nonces = nullptr);
// The value as compact JSON (<, > and & escaped, members in the value's own order), encrypted.
base::Result<CipherEnvelope> EncryptJSON(std::string_view key, const boost::json::value& value,
                                         NonceSequence* nonces = nullptr);
// Seals one message given in pieces and writes its envelope's compact JSON as it goes, the same
// bytes as EncodeEnvelope of EncryptBytes of the pieces joined, so that neither the message nor
// its envelope is ever held whole: a reply of any length costs a buffer. One object serves one
// thread at a time.
class EnvelopeWriter {
 public:
  // Takes one piece of the envelope's text; its error ends the writing.
  using Sink = std::function<base::Status(std::string_view piece)>;
  // A writer under the key and a nonce of nonces (see EncryptBytes for both and the errors).
  static base::Result<std::unique_ptr<EnvelopeWriter>> New(std::string_view key, Sink sink,
                                                           NonceSequence* nonces = nullptr);
  ~EnvelopeWriter();
  EnvelopeWriter(const EnvelopeWriter&) = delete;
  EnvelopeWriter& operator=(const EnvelopeWriter&) = delete;

  // Seals the next bytes of the message and writes what of the envelope they complete.
  base::Status Write(std::string_view plaintext);
  // Seals the end of the message and writes the rest of the envelope: the tag and the closing
  // brace. Nothing may be written after it.
  base::Status Finish();
  // The length of the envelope of a message of n bytes.
  static uint64_t Length(uint64_t n);

 private:
  struct State;
  explicit EnvelopeWriter(std::unique_ptr<State> state);
  base::Status Emit(std::string_view sealed);
  std::unique_ptr<State> state_;
};

// The plaintext of an envelope: kErrEnvelopeRequired for none, the key's error, "invalid nonce
// size: <n>" for a nonce not of 12 bytes, the base64 decoder's error, kErrAuthenticationFailed
// for altered data or a wrong key. No plaintext is given out on failure.
base::Result<std::string> DecryptBytes(std::string_view key, const CipherEnvelope* envelope);
inline base::Result<std::string> DecryptBytes(std::string_view key,
                                              const CipherEnvelope& envelope) {
  return DecryptBytes(key, &envelope);
}

}  // namespace velnor::e2ee
