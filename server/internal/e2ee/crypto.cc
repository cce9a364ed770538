/*
 * Sets up and uses an encrypted session: P-256 key agreement, HKDF, HMAC proofs and AES-GCM
 * messages carried as JSON envelopes. GenerateECDHKeypair and DecodePublicKey supply the keys from
 * which DeriveKey makes a session key; the open and accept proofs are keyed with the pairing
 * secret, request proofs with the session key. Messages are sealed whole by EncryptBytes,
 * repeatedly by Sealer or in pieces by EnvelopeWriter, all in one envelope layout that
 * DecryptBytes opens. A nonce must not be used twice under one key, so senders that share a key
 * can share one NonceSequence.
 */
#include "server/internal/e2ee/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <boost/json.hpp>

#include <array>
#include <memory>

#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/json_text.h"
#include "server/internal/e2ee/internal/crypto.h"

namespace velnor::e2ee {

const base::Error kErrEnvelopeRequired = base::NewError("cipher envelope required");
const base::Error kErrNoncesExhausted = base::NewError("e2ee session nonces exhausted");
const base::Error kErrInvalidPublicKey = base::NewError("crypto/ecdh: invalid public key");
const base::Error kErrAuthenticationFailed =
    base::NewError("cipher: message authentication failed");

// Owns one OpenSSL key. It is not copyable because two owners would free the same key; PrivateKey
// and PublicKey hold it through a shared_ptr instead.
struct KeyHandle {
  explicit KeyHandle(EVP_PKEY* k) : pkey(k) {}
  ~KeyHandle() { EVP_PKEY_free(pkey); }  // frees and clears the private scalar
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  EVP_PKEY* pkey;
};

namespace {

constexpr size_t kPointSize = 65;  // 0x04, X, Y
constexpr size_t kTagSize = 16;
constexpr size_t kServerNonceSize = 16;
constexpr const char* kCurveName = "prime256v1";

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) {
  // A zero-length view may carry a null pointer, which some OpenSSL calls refuse.
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* MutableBytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The oldest error of OpenSSL's queue as text, prefixed by what failed; the queue is emptied.
base::Error OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  // Entries left on the thread's queue would be reported as the cause of a later, unrelated
  // failure.
  ERR_clear_error();
  if (code == 0) return base::Errorf("%s failed", what);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return base::Errorf("%s: %s", what, buf.data());
}

// Wipes a secret held in a string before the string lets its memory go.
struct Wiped {
  std::string bytes;
  // A plain memset before deallocation could be optimised away; OPENSSL_cleanse is not.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

base::Result<const EVP_CIPHER*> GCMCipher(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return base::Unexpected(base::Errorf("crypto/aes: invalid key size %d", key.size()));
  }
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  std::string mac(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), Bytes(key), static_cast<int>(key.size()), Bytes(data), data.size(),
           MutableBytes(mac), &len) == nullptr) {
    // Only an allocation failure gets here; a proof cannot be made without the MAC.
    std::abort();
  }
  mac.resize(len);
  return mac;
}

}  // namespace

// ---- keys ----

PrivateKey::PrivateKey() = default;
PrivateKey::PrivateKey(std::shared_ptr<KeyHandle> handle) : handle_(std::move(handle)) {}
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;

// Exports the public half as base64 of the 65-byte uncompressed point, which is 88 characters.
// Failure shows as an empty text, not as an error, so callers have to test for it.
std::string PrivateKey::PublicKeyText() const {
  if (!handle_) return "";
  std::array<unsigned char, kPointSize> point{};
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(handle_->pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      point.data(), point.size(), &len) != 1 ||
      len != kPointSize || point[0] != 0x04) {
    ERR_clear_error();
    return "";
  }
  return base::Base64StdEncode(
      std::string_view(reinterpret_cast<const char*>(point.data()), point.size()));
}

PublicKey::PublicKey() = default;
PublicKey::PublicKey(std::shared_ptr<const KeyHandle> handle) : handle_(std::move(handle)) {}
PublicKey::~PublicKey() = default;
PublicKey::PublicKey(const PublicKey&) = default;
PublicKey& PublicKey::operator=(const PublicKey&) = default;

base::Result<ECDHKeypair> GenerateECDHKeypair() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurveName);
  if (pkey == nullptr) return base::Unexpected(OpenSSLError("generate P-256 key"));
  ECDHKeypair pair{.private_key = PrivateKey(std::make_shared<KeyHandle>(pkey))};
  pair.public_key = pair.private_key.PublicKeyText();
  // PublicKeyText has already cleared OpenSSL's queue, so this error says only that the encoding
  // failed.
  if (pair.public_key.empty()) return base::Unexpected(OpenSSLError("encode P-256 public key"));
  return pair;
}

base::Result<PublicKey> DecodePublicKey(std::string_view text) {
  VELNOR_ASSIGN_OR_RETURN(std::string point, base::Base64StdDecode(text));
  // Only the uncompressed form travels; compressed and hybrid points are refused.
  if (point.size() != kPointSize || point[0] != 0x04) {
    return base::Unexpected(kErrInvalidPublicKey);
  }
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // The parameters point into point rather than copying it, so it has to outlive the import below.
  // A length of 0 lets OpenSSL measure the curve name itself.
  std::array<OSSL_PARAM, 3> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurveName),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.data()) != 1) {
    ERR_clear_error();
    return base::Unexpected(kErrInvalidPublicKey);
  }
  // Owned from here on, so a key that fails the check is freed on return.
  auto handle = std::make_shared<const KeyHandle>(pkey);
  // A point off the curve (or the point at infinity) would leak the private key in the
  // agreement: check it fully.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return base::Unexpected(kErrInvalidPublicKey);
  }
  return PublicKey(std::move(handle));
}

namespace internal {

// Builds a key pair from a given 32-byte big-endian scalar instead of a random one. The public
// point is computed first, because the import below is given both halves.
base::Result<PrivateKey> PrivateKeyFromScalar(std::string_view scalar) {
  if (scalar.size() != 32) return base::Unexpected(base::NewError("P-256 scalar must be 32 bytes"));
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> d(
      BN_bin2bn(Bytes(scalar), static_cast<int>(scalar.size()), nullptr), BN_clear_free);
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  if (!d || !group) return base::Unexpected(OpenSSLError("P-256 scalar"));
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pub(EC_POINT_new(group.get()), EC_POINT_free);
  std::array<unsigned char, kPointSize> point{};
  // With no second point given, this multiplies the curve's generator by the scalar. A zero scalar
  // gives the point at infinity, which encodes to 1 byte instead of 65 and so fails here.
  if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                         point.size(), nullptr) != kPointSize) {
    return base::Unexpected(OpenSSLError("P-256 public point"));
  }
  // The builder keeps references to d and point until OSSL_PARAM_BLD_to_param copies them, so both
  // must stay alive until then.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return base::Unexpected(OpenSSLError("P-256 key parameters"));
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return base::Unexpected(OpenSSLError("P-256 private key"));
  }
  auto handle = std::make_shared<KeyHandle>(pkey);
  // Rejects a scalar at or above the group order and a public point that does not match it.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) {
    return base::Unexpected(OpenSSLError("P-256 private key"));
  }
  return PrivateKey(std::move(handle));
}

// The raw ECDH result, 32 bytes for P-256. It is a secret returned in a plain string, so the
// caller has to wipe it, as DeriveKey does with Wiped.
base::Result<std::string> SharedSecret(const PrivateKey& private_key, const PublicKey& public_key) {
  if (!private_key.valid() || !public_key.valid()) {
    return base::Unexpected(base::NewError("ecdh: missing key"));
  }
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, private_key.handle()->pkey, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), public_key.handle()->pkey) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return base::Unexpected(OpenSSLError("ecdh"));
  }
  std::string shared(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), MutableBytes(shared), &len) != 1 || len != 32) {
    OPENSSL_cleanse(shared.data(), shared.size());
    return base::Unexpected(OpenSSLError("ecdh"));
  }
  return shared;
}

base::Result<std::string> HKDFBytes(std::string_view secret, std::optional<std::string_view> salt,
                                    std::string_view info, size_t n) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, EVP_KDF_CTX_free);
  if (!ctx) return base::Unexpected(OpenSSLError("hkdf"));
  // Room for digest, key, salt, info and the end marker. Salt and info are optional, so k tracks
  // the next free slot and the marker lands right after the last one used: index 2 with neither,
  // index 4 with both.
  std::array<OSSL_PARAM, 5> params{};
  size_t k = 0;
  params[k++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[k++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(Bytes(secret)), secret.size());
  // An absent or empty salt is HMAC's key of zero bytes: the RFC's default of HashLen zeros.
  if (salt && !salt->empty()) {
    params[k++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(Bytes(*salt)), salt->size());
  }
  if (!info.empty()) {
    params[k++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(Bytes(info)), info.size());
  }
  params[k] = OSSL_PARAM_construct_end();
  std::string out(n, '\0');
  if (n > 0 && EVP_KDF_derive(ctx.get(), MutableBytes(out), n, params.data()) != 1) {
    return base::Unexpected(OpenSSLError("hkdf"));
  }
  return out;
}

namespace {
// Appends the parts by the join rule, continuing the text built so far.
void AppendJoined(std::string& text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    // The separator depends on whether there is text yet, not on the part's position: {"a", "",
    // "b"} gives a, two separators, b, while an empty first part with no text before it adds
    // nothing.
    if (!text.empty()) text += '\x1f';
    text += p;
  }
}
}  // namespace

std::string JoinParts(std::initializer_list<std::string_view> parts) {
  std::string text;
  AppendJoined(text, parts);
  return text;
}

// Label and parts are joined into one text, hashed, and the hash is authenticated with HMAC under
// the secret; the 32-byte MAC becomes 44 characters of base64. Both sides must pass the same parts
// in the same order to get equal proofs.
std::string BuildProof(std::string_view secret, std::string_view label,
                       std::initializer_list<std::string_view> parts) {
  std::string text(label);
  AppendJoined(text, parts);
  return base::Base64StdEncode(HMACSHA256(secret, base::SHA256(text)));
}

namespace {
// Seals the parts under the context's key and the nonce into sealed (the ciphertext, then the
// tag), which must hold their joined size and the tag.
bool SealParts(EVP_CIPHER_CTX* ctx, std::string_view nonce,
               std::initializer_list<std::string_view> parts, unsigned char* sealed) {
  // Passing no cipher and no key keeps the key set by KeyedContext and only starts a new message
  // with this nonce.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, Bytes(nonce)) != 1) return false;
  int len = 0;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (EVP_EncryptUpdate(ctx, sealed, &len, Bytes(p), static_cast<int>(p.size())) != 1) {
      return false;
    }
    sealed += len;
  }
  // The tag exists only after the final call, which adds no bytes in GCM, so the tag follows the
  // ciphertext directly.
  return EVP_EncryptFinal_ex(ctx, sealed, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, sealed + len) == 1;
}

// Does the key setup once and leaves the nonce unset: each message has to set its own before
// encrypting.
base::Result<CipherCtx> KeyedContext(std::string_view key) {
  VELNOR_ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, GCMCipher(key));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, Bytes(key), nullptr) != 1) {
    return base::Unexpected(OpenSSLError("aes-gcm seal"));
  }
  return ctx;
}

constexpr std::string_view kEnvelopeNonceKey = "{\"nonce\":";
constexpr std::string_view kEnvelopeCiphertextKey = ",\"ciphertext\":";
}  // namespace

// Seals one message with a nonce that the caller picked. Nothing here can notice a repeated nonce,
// which under the same key would break GCM's secrecy and authentication.
base::Result<CipherEnvelope> SealWithNonce(std::string_view key, std::string_view nonce,
                                           std::string_view plaintext) {
  VELNOR_ASSIGN_OR_RETURN(CipherCtx ctx, KeyedContext(key));
  if (nonce.size() != kNonceSize) {
    return base::Unexpected(base::Errorf("invalid nonce size: %d", nonce.size()));
  }
  std::string sealed(plaintext.size() + kTagSize, '\0');
  if (!SealParts(ctx.get(), nonce, {plaintext}, MutableBytes(sealed))) {
    return base::Unexpected(OpenSSLError("aes-gcm seal"));
  }
  return CipherEnvelope{.nonce = base::Base64StdEncode(nonce),
                        .ciphertext = base::Base64StdEncode(sealed)};
}

// Context and buffer are reused from message to message, so one Sealer can seal only one message
// at a time.
struct Sealer::State {
  CipherCtx ctx;
  // Not owned: the sequence has to outlive the Sealer. Null means random nonces.
  NonceSequence* nonces = nullptr;
  std::string sealed;  // the last message's ciphertext and tag, kept for its capacity
};

Sealer::Sealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sealer::~Sealer() = default;
Sealer::Sealer(Sealer&&) noexcept = default;
Sealer& Sealer::operator=(Sealer&&) noexcept = default;

base::Result<Sealer> Sealer::New(std::string_view key, NonceSequence* nonces) {
  VELNOR_ASSIGN_OR_RETURN(CipherCtx ctx, KeyedContext(key));
  return Sealer(std::make_unique<State>(State{.ctx = std::move(ctx), .nonces = nonces}));
}

base::Result<std::string> NextNonce(NonceSequence* nonces) {
  // Without a sequence, a fresh random nonce per message: 96 random bits keep collisions out of
  // reach for far more messages than one session key ever protects.
  if (nonces == nullptr) return base::RandomBytes(kNonceSize);
  return nonces->Next();
}

// Exact size of the envelope for n plaintext bytes; the 5 stands for four quotes and the closing
// brace. For n = 0 that is 9 + 14 + 5 + 16 + 24 = 68, the tag alone being 16 bytes or 24
// characters.
size_t Sealer::EnvelopeLength(size_t n) {
  // Base64 needs no escaping: the two texts go between plain quotes.
  return kEnvelopeNonceKey.size() + kEnvelopeCiphertextKey.size() + 5 +
         base::Base64StdEncodedLen(kNonceSize) + base::Base64StdEncodedLen(n + kTagSize);
}

// Seals the parts as one message and appends its envelope to out. Nonce and sealing come first, so
// when either fails out is still unchanged; a nonce taken from the sequence is spent even if the
// sealing then fails.
base::Status Sealer::AppendEnvelope(std::initializer_list<std::string_view> parts,
                                    std::string* out) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  VELNOR_ASSIGN_OR_RETURN(const std::string nonce, NextNonce(state_->nonces));
  std::string& sealed = state_->sealed;
  sealed.resize(n + kTagSize);
  if (!SealParts(state_->ctx.get(), nonce, parts, MutableBytes(sealed))) {
    return base::Unexpected(OpenSSLError("aes-gcm seal"));
  }
  out->reserve(out->size() + EnvelopeLength(n));
  *out += kEnvelopeNonceKey;
  *out += '"';
  base::AppendBase64Std(out, nonce);
  *out += '"';
  *out += kEnvelopeCiphertextKey;
  *out += '"';
  base::AppendBase64Std(out, sealed);
  *out += "\"}";
  return {};
}

}  // namespace internal

// Both ends arrive at the same key only with the same pairing secret, the same id, key and nonce
// texts, and matching halves of the ECDH keys. The texts go in as given, not decoded, so another
// spelling of the same key yields another session key.
base::Result<std::string> DeriveKey(std::string_view pairing_secret, std::string_view node_id,
                                    std::string_view client_key_text,
                                    std::string_view node_key_text, const PrivateKey& private_key,
                                    std::string_view client_nonce, std::string_view server_nonce,
                                    const PublicKey& public_key) {
  Wiped shared;
  VELNOR_ASSIGN_OR_RETURN(shared.bytes, internal::SharedSecret(private_key, public_key));
  // Ties the key to this handshake: a change in any of the five values changes info and with it
  // the result.
  const std::string info = base::SHA256(
      internal::JoinParts({node_id, client_key_text, node_key_text, client_nonce, server_nonce}));
  // The pairing secret enters as the salt of the first step, so ECDH alone does not give the key.
  const std::string salt = base::SHA256(pairing_secret);
  // The intermediate key is expanded once more under the transport label; like the shared secret,
  // it is wiped on every way out of the function.
  Wiped first;
  VELNOR_ASSIGN_OR_RETURN(first.bytes,
                          internal::HKDFBytes(shared.bytes, salt, info, kSessionKeySize));
  return internal::HKDFBytes(first.bytes, std::nullopt, internal::kTransportLabel, kSessionKeySize);
}

std::string NewServerNonce() { return base::Base64StdEncode(base::RandomBytes(kServerNonceSize)); }

std::string BuildOpenProof(std::string_view pairing_secret, std::string_view node_id,
                           std::string_view client_key_text, std::string_view client_nonce) {
  return internal::BuildProof(pairing_secret, internal::kOpenLabel,
                              {node_id, client_key_text, client_nonce});
}

std::string BuildAcceptProof(std::string_view pairing_secret, std::string_view node_id,
                             std::string_view client_key_text, std::string_view node_key_text,
                             std::string_view client_nonce, std::string_view server_nonce) {
  return internal::BuildProof(
      pairing_secret, internal::kAcceptLabel,
      {node_id, client_key_text, node_key_text, client_nonce, server_nonce});
}

std::string BuildRequestProof(std::string_view session_key, std::string_view method,
                              std::string_view path, std::string_view timestamp,
                              std::string_view client_id) {
  return internal::BuildProof(session_key, internal::kRequestLabel,
                              {method, path, timestamp, client_id});
}

// Compares in time that does not depend on where the texts differ. The early return gives away
// only the length, which is the same for all proofs from BuildProof.
bool VerifyProof(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  return CRYPTO_memcmp(Bytes(expected), Bytes(given), expected.size()) == 0;
}

// ---- envelopes ----

template <class V>
void Describe(V& v, CipherEnvelope& r) {
  // The envelope key constants above spell out these names in this order, so a change here has to
  // be made there too.
  v.Field("nonce", r.nonce);
  v.Field("ciphertext", r.ciphertext);
}

VELNOR_JSON_WRITER(CipherEnvelope);

base::Status FromJson(const boost::json::value& j, CipherEnvelope* out) {
  *out = {};
  return base::json::ReadRecord(j, out, "CipherEnvelope");
}

std::string EncodeEnvelope(const CipherEnvelope& v) {
  // What the JSON writer makes of the record, written straight: the texts are quoted (base64
  // needs no escapes, and a long run without any is copied in one piece).
  std::string out;
  // With the room the quoting asks for a long text, so that nothing is copied as it grows.
  out.reserve(internal::kEnvelopeNonceKey.size() + internal::kEnvelopeCiphertextKey.size() + 8 +
              v.nonce.size() + v.ciphertext.size() + v.ciphertext.size() / 8);
  out += internal::kEnvelopeNonceKey;
  base::json::AppendQuoted(&out, v.nonce);
  out += internal::kEnvelopeCiphertextKey;
  base::json::AppendQuoted(&out, v.ciphertext);
  out += '}';
  return out;
}

base::Result<CipherEnvelope> DecodeEnvelope(std::string_view text) {
  VELNOR_ASSIGN_OR_RETURN(boost::json::value v, base::json::Parse(text));
  CipherEnvelope env;
  VELNOR_RETURN_IF_ERROR(FromJson(v, &env));
  return env;
}

// The random mark makes a clash between two sequences under one key unlikely, and the counter
// keeps nonces within one sequence apart.
NonceSequence::NonceSequence() : mark_(base::RandomBytes(kMarkSize)), next_(0) {}

NonceSequence::NonceSequence(std::string_view mark, uint64_t next) : mark_(mark), next_(next) {}

base::Result<std::string> NonceSequence::Next() {
  // Each caller gets its own number, also across threads. Relaxed order is enough, as no other
  // memory is published through the counter.
  const uint64_t n = next_.fetch_add(1, std::memory_order_relaxed);
  // Only four bytes of the number are written below, so kCount must not exceed 2^32 or nonces
  // would repeat. Past the limit the counter keeps rising and each further call fails.
  if (n >= kCount) return base::Unexpected(kErrNoncesExhausted);
  std::string nonce = mark_;
  // Big-endian: n = 258 appends 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) nonce.push_back(static_cast<char>(n >> shift));
  return nonce;
}

// Takes the raw nonce, not its base64 text, and tells whether it starts with this sequence's mark,
// whatever its counter.
bool NonceSequence::Marks(std::string_view nonce) const {
  return nonce.size() == kNonceSize && nonce.starts_with(mark_);
}

base::Result<CipherEnvelope> EncryptBytes(std::string_view key, std::string_view plaintext,
                                          NonceSequence* nonces) {
  // Checked first so that a key of the wrong length does not use up a nonce of the sequence.
  VELNOR_RETURN_IF_ERROR(GCMCipher(key));
  VELNOR_ASSIGN_OR_RETURN(const std::string nonce, internal::NextNonce(nonces));
  return internal::SealWithNonce(key, nonce, plaintext);
}

base::Result<CipherEnvelope> EncryptJSON(std::string_view key, const boost::json::value& value,
                                         NonceSequence* nonces) {
  return EncryptBytes(key, base::json::Write(value, {.escape_html = true}), nonces);
}

// How much of a message is sealed at a time: a multiple of 3, so that its ciphertext goes into
// base64 whole, without a remainder held back.
constexpr size_t kEnvelopeSlice = 48u << 10;

struct EnvelopeWriter::State {
  CipherCtx ctx;
  Sink sink;
  std::string nonce;
  bool begun = false;
  bool finished = false;
  std::string sealed;  // one slice's ciphertext
  std::string text;    // its base64
  std::string carry;   // ciphertext bytes short of a group of 3, at most 2
};

EnvelopeWriter::EnvelopeWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
EnvelopeWriter::~EnvelopeWriter() { OPENSSL_cleanse(state_->sealed.data(), state_->sealed.size()); }

// One writer makes one envelope: the nonce is taken and set here, once. Nothing reaches the sink
// until the first Write with data or Finish.
base::Result<std::unique_ptr<EnvelopeWriter>> EnvelopeWriter::New(std::string_view key, Sink sink,
                                                                  NonceSequence* nonces) {
  VELNOR_ASSIGN_OR_RETURN(CipherCtx ctx, internal::KeyedContext(key));
  auto state = std::make_unique<State>();
  state->ctx = std::move(ctx);
  state->sink = std::move(sink);
  VELNOR_ASSIGN_OR_RETURN(state->nonce, internal::NextNonce(nonces));
  if (EVP_EncryptInit_ex(state->ctx.get(), nullptr, nullptr, nullptr, Bytes(state->nonce)) != 1) {
    return base::Unexpected(OpenSSLError("aes-gcm seal"));
  }
  return std::unique_ptr<EnvelopeWriter>(new EnvelopeWriter(std::move(state)));
}

// Size of the whole envelope for n plaintext bytes, known before anything is sealed. The last term
// rounds up to full base64 groups: n = 10 gives 26 sealed bytes and 28 / 3 * 4 = 36 characters.
uint64_t EnvelopeWriter::Length(uint64_t n) {
  return internal::kEnvelopeNonceKey.size() + internal::kEnvelopeCiphertextKey.size() + 5 +
         base::Base64StdEncodedLen(kNonceSize) + (n + kTagSize + 2) / 3 * 4;
}

// Base64 turns 3 bytes into 4 characters, so bytes that do not fill a group wait in carry for the
// next call. With 1 byte in carry and 7 arriving, 2 complete the group, 3 more are encoded and 2
// are kept.
base::Status EnvelopeWriter::Emit(std::string_view sealed) {
  State& s = *state_;
  s.text.clear();
  if (!s.begun) {
    s.begun = true;
    s.text += internal::kEnvelopeNonceKey;
    s.text += '"';
    base::AppendBase64Std(&s.text, s.nonce);
    s.text += '"';
    s.text += internal::kEnvelopeCiphertextKey;
    s.text += '"';
  }
  if (!s.carry.empty()) {
    const size_t fill = std::min(sealed.size(), 3 - s.carry.size());
    s.carry.append(sealed.substr(0, fill));
    sealed.remove_prefix(fill);
    if (s.carry.size() < 3) return s.text.empty() ? base::Status() : s.sink(s.text);
    base::AppendBase64Std(&s.text, s.carry);
    s.carry.clear();
  }
  const size_t whole = sealed.size() / 3 * 3;
  base::AppendBase64Std(&s.text, sealed.substr(0, whole));
  s.carry.assign(sealed.substr(whole));
  return s.text.empty() ? base::Status() : s.sink(s.text);
}

// How the plaintext is split over calls does not change the envelope's layout or length. On an
// error the sink keeps what it already received, and that is no complete envelope.
base::Status EnvelopeWriter::Write(std::string_view plaintext) {
  State& s = *state_;
  if (s.finished) return base::Unexpected(base::NewError("envelope already finished"));
  while (!plaintext.empty()) {
    const size_t take = std::min(plaintext.size(), kEnvelopeSlice);
    s.sealed.resize(take);
    int len = 0;
    if (EVP_EncryptUpdate(s.ctx.get(), MutableBytes(s.sealed), &len,
                          Bytes(plaintext.substr(0, take)), static_cast<int>(take)) != 1) {
      return base::Unexpected(OpenSSLError("aes-gcm seal"));
    }
    VELNOR_RETURN_IF_ERROR(Emit(std::string_view(s.sealed).substr(0, static_cast<size_t>(len))));
    plaintext.remove_prefix(take);
  }
  return {};
}

// Sends the tag and closes the JSON; without it the output has neither. finished is set before
// anything can fail, so a failed Finish cannot be tried again.
base::Status EnvelopeWriter::Finish() {
  State& s = *state_;
  if (s.finished) return base::Unexpected(base::NewError("envelope already finished"));
  s.finished = true;
  unsigned char end[kTagSize * 2];
  int len = 0;
  if (EVP_EncryptFinal_ex(s.ctx.get(), end, &len) != 1 || len < 0 ||
      static_cast<size_t>(len) > kTagSize ||
      EVP_CIPHER_CTX_ctrl(s.ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, end + len) != 1) {
    return base::Unexpected(OpenSSLError("aes-gcm seal"));
  }
  // The tag goes through Emit like ciphertext, since base64 runs over both as one byte string. An
  // empty message gets its opening here: 16 tag bytes make five groups and leave 1 byte for the
  // padded one.
  VELNOR_RETURN_IF_ERROR(
      Emit(std::string_view(reinterpret_cast<const char*>(end), len + kTagSize)));
  // The last group, padded.
  s.text.clear();
  base::AppendBase64Std(&s.text, s.carry);
  s.carry.clear();
  s.text += "\"}";
  return s.sink(s.text);
}

// Opens an envelope whose ciphertext ends in the tag. Problems with key size, base64 and nonce
// size have their own errors; a ciphertext too short for a tag and a failed check both give
// kErrAuthenticationFailed.
base::Result<std::string> DecryptBytes(std::string_view key, const CipherEnvelope* envelope) {
  if (envelope == nullptr) return base::Unexpected(kErrEnvelopeRequired);
  VELNOR_ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, GCMCipher(key));
  VELNOR_ASSIGN_OR_RETURN(std::string nonce, base::Base64StdDecode(envelope->nonce));
  if (nonce.size() != kNonceSize) {
    return base::Unexpected(base::Errorf("invalid nonce size: %d", nonce.size()));
  }
  VELNOR_ASSIGN_OR_RETURN(std::string sealed, base::Base64StdDecode(envelope->ciphertext));
  // Also keeps the subtraction below from wrapping around. Exactly 16 bytes are accepted as input
  // and stand for an empty plaintext.
  if (sealed.size() < kTagSize) return base::Unexpected(kErrAuthenticationFailed);
  const size_t body = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string plain(body, '\0');
  int len = 0, final_len = 0;
  // Order matters: the body is decrypted, then the expected tag is set, and only the final call
  // verifies it. Until that succeeds, plain holds unverified data.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), MutableBytes(plain), &len, Bytes(sealed),
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, MutableBytes(sealed) + body) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), MutableBytes(plain) + len, &final_len) != 1) {
    ERR_clear_error();
    // Nothing decrypted so far leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::Unexpected(kErrAuthenticationFailed);
  }
  plain.resize(static_cast<size_t>(len + final_len));
  return plain;
}

}  // namespace velnor::e2ee
