// OpenSSL stays in this file: keys are imported from their raw bytes for every use, so that no
// OpenSSL object crosses a header.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <boost/json.hpp>

#include <array>
#include <memory>

#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "server/internal/webpush/internal/crypto.h"

namespace velnor::webpush {
namespace {

// Encrypts Web Push messages in the aes128gcm encoding and signs the VAPID token that identifies
// the sender to the push service. EncryptMessage makes a fresh key pair and salt;
// EncryptMessageWith agrees on a secret with the receiver's key, derives key and nonce from it,
// seals one record and puts the header in front. Both this path and VAPIDToken turn raw bytes into
// keys through ImportKey, which checks them.
constexpr char kCurve[] = "prime256v1";

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Reports the oldest queued error and empties the queue. OpenSSL keeps that queue per thread, so
// an entry left behind would be blamed on a later, unrelated call.
base::Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::array<char, 256> buf{};
  if (code != 0) ERR_error_string_n(code, buf.data(), buf.size());
  return base::NewError(std::string(what) + ": " + (code != 0 ? buf.data() : "openssl failure"));
}

// A key from its raw parts: a public point alone, or a key pair with its scalar.
base::Result<PKey> ImportKey(std::string_view point, std::string_view scalar) {
  // Only the uncompressed form is taken: 0x04, then X and Y of 32 bytes each. The size is tested
  // first, so an empty point is never indexed.
  if (point.size() != kPointSize || point[0] != 0x04) {
    return base::Unexpected(base::NewError("invalid P-256 public key"));
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  // The builder keeps only a pointer to this number until OSSL_PARAM_BLD_to_param runs, so it must
  // live that long. BN_clear_free wipes the scalar when it goes.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> d(nullptr, BN_clear_free);
  if (!scalar.empty()) {
    if (scalar.size() != kScalarSize) {
      return base::Unexpected(base::NewError("invalid P-256 private key"));
    }
    d.reset(BN_bin2bn(U(scalar), static_cast<int>(scalar.size()), nullptr));
  }
  // The chain stops at the first failure, so a null builder never reaches the pushes.
  if (!bld || (!scalar.empty() && !d) ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1 ||
      (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)) {
    return base::Unexpected(SSLError("P-256 key parameters"));
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    // A bad key is a fault of the input, so the caller gets a plain message, and the queue is
    // emptied to keep SSLError from reporting this failure later.
    ERR_clear_error();
    return base::Unexpected(base::NewError("invalid P-256 key"));
  }
  PKey key(raw);
  // A point off the curve would leak the private scalar in the agreement; a scalar that does
  // not match its point would sign nothing anyone can verify.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check ||
      (d ? EVP_PKEY_pairwise_check(check.get()) : EVP_PKEY_public_check(check.get())) != 1) {
    ERR_clear_error();
    return base::Unexpected(base::NewError("invalid P-256 key"));
  }
  return key;
}

base::Result<std::string> ECDH(const PKey& own, const PKey& peer) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  size_t len = 0;
  // The derive call without a buffer only asks for the size; the second one fills the buffer and
  // sets the length written, 32 bytes for this curve.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return base::Unexpected(SSLError("ecdh"));
  }
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1) {
    return base::Unexpected(SSLError("ecdh"));
  }
  secret.resize(len);
  return secret;
}

std::string HMAC256(std::string_view key, std::string_view data) {
  std::string mac(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  // The buffer has room for the largest digest OpenSSL knows and is cut to the 32 bytes of SHA-256
  // afterwards.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(),
           reinterpret_cast<unsigned char*>(mac.data()), &len) == nullptr) {
    std::abort();  // only an allocation failure gets here
  }
  mac.resize(len);
  return mac;
}

// HKDF-SHA256 with an output of at most one block, which is all this encoding needs.
std::string HKDF(std::string_view salt, std::string_view ikm, std::string_view info, size_t n) {
  // Extract: the salt is the HMAC key and the input keying material is the message. Swapped
  // arguments would still run, but the receiver would derive other keys.
  std::string prk = HMAC256(salt, ikm);
  // Expand: the first block is the HMAC of info followed by the counter byte 1. With n = 16 the
  // first 16 of its 32 bytes are kept; an n above 32 would only be filled up with zeros.
  std::string t = HMAC256(prk, std::string(info) + '\x01');
  OPENSSL_cleanse(prk.data(), prk.size());
  t.resize(n);
  return t;
}

// Returns the ciphertext with its 16-byte tag behind it. The key must hold 16 bytes, as OpenSSL
// reads that many without being told the length.
base::Result<std::string> SealAES128GCM(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  // The cipher is set first without key or nonce, because the nonce length can only be set on a
  // chosen cipher and must stand before the nonce is given. GCM adds no padding, so the ciphertext
  // is as long as the plaintext and the tag starts right after it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plaintext.size()) != 1) {
    return base::Unexpected(SSLError("aes-128-gcm"));
  }
  return out;
}

}  // namespace

base::Result<RawKeyPair> GenerateKeyPair() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve));
  if (!key) return base::Unexpected(SSLError("generate P-256 key"));
  RawKeyPair pair;
  pair.public_key.assign(kPointSize, '\0');
  size_t len = 0;
  BIGNUM* d = nullptr;
  // The length check makes sure that the export has the uncompressed form ImportKey accepts.
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(pair.public_key.data()),
                                      kPointSize, &len) != 1 ||
      len != kPointSize || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    return base::Unexpected(SSLError("export P-256 key"));
  }
  pair.private_key.assign(kScalarSize, '\0');
  // Padded to full width, since a number drops its leading zeros: a scalar whose top byte is 0
  // would otherwise give 31 bytes, and ImportKey would refuse it.
  int ok = BN_bn2binpad(d, reinterpret_cast<unsigned char*>(pair.private_key.data()), kScalarSize);
  // Freed and wiped before the result is tested, so that the failure path leaves no copy either.
  BN_clear_free(d);
  if (ok != static_cast<int>(kScalarSize)) return base::Unexpected(SSLError("export P-256 key"));
  return pair;
}

// The same inputs give the same body, so sender and salt must be new for each message: a repeated
// pair gives the same key and nonce for one receiver, which breaks GCM.
base::Result<std::string> EncryptMessageWith(std::string_view plaintext, std::string_view ua_public,
                                             std::string_view auth, const RawKeyPair& sender,
                                             std::string_view salt, uint32_t record_size) {
  if (auth.size() != 16) return base::Unexpected(base::NewError("invalid auth secret size"));
  if (salt.size() != 16) return base::Unexpected(base::NewError("invalid salt size"));
  // One record: the plaintext, the last-record delimiter and the tag must fit.
  if (plaintext.size() + 1 + 16 > record_size) {
    return base::Unexpected(base::NewError("web push payload too large"));
  }
  VELNOR_ASSIGN_OR_RETURN(PKey peer, ImportKey(ua_public, ""));
  VELNOR_ASSIGN_OR_RETURN(PKey own, ImportKey(sender.public_key, sender.private_key));
  VELNOR_ASSIGN_OR_RETURN(std::string shared, ECDH(own, peer));
  // The zero byte is part of the info and is added as a character, since one written inside the
  // literal would end the string there. The receiver's key comes before the sender's, and both
  // sides must keep that order.
  std::string key_info = std::string("WebPush: info") + '\0';
  key_info.append(ua_public);
  key_info.append(sender.public_key);
  std::string ikm = HKDF(auth, shared, key_info, 32);
  // Key and nonce come from the same salt and secret; only their info strings keep them apart.
  std::string cek = HKDF(salt, ikm, std::string("Content-Encoding: aes128gcm") + '\0', 16);
  std::string nonce = HKDF(salt, ikm, std::string("Content-Encoding: nonce") + '\0', 12);
  OPENSSL_cleanse(shared.data(), shared.size());
  OPENSSL_cleanse(ikm.data(), ikm.size());
  std::string record(plaintext);
  record += '\x02';
  // The nonce is used as derived: a record's sequence number would be XORed into it, and the only
  // record has number 0.
  auto sealed = SealAES128GCM(cek, nonce, record);
  OPENSSL_cleanse(cek.data(), cek.size());
  if (!sealed) return base::Unexpected(sealed.error());

  std::string body(salt);
  // The record size goes out with its highest byte first: 4096 becomes 00 00 10 00. The header is
  // salt, record size, key length in one byte and the sender's public key, which the receiver
  // needs to derive the same secret.
  for (int shift = 24; shift >= 0; shift -= 8)
    body += static_cast<char>((record_size >> shift) & 0xff);
  body += static_cast<char>(sender.public_key.size());
  body += sender.public_key;
  body += *sealed;
  return body;
}

base::Result<std::string> EncryptMessage(std::string_view plaintext, std::string_view ua_public,
                                         std::string_view auth) {
  VELNOR_ASSIGN_OR_RETURN(RawKeyPair sender, GenerateKeyPair());
  // The result is held rather than returned at once, so that the private scalar is wiped on
  // failure too.
  auto body = EncryptMessageWith(plaintext, ua_public, auth, sender, base::RandomBytes(16));
  OPENSSL_cleanse(sender.private_key.data(), sender.private_key.size());
  return body;
}

base::Result<std::string> VAPIDToken(std::string_view audience, std::string_view subject,
                                     int64_t expires_unix, const RawKeyPair& key) {
  boost::json::object claims{{"aud", audience}, {"exp", expires_unix}, {"sub", subject}};
  // The signature covers this exact text, so the same string is signed and later put in front of
  // the signature; writing the claims anew could change their bytes.
  std::string input = base::Base64URLEncode(R"({"typ":"JWT","alg":"ES256"})") + "." +
                      base::Base64URLEncode(base::json::Write(claims));
  VELNOR_ASSIGN_OR_RETURN(PKey pkey, ImportKey(key.public_key, key.private_key));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t der_len = 0;
  // Without an output buffer the call gives only an upper bound for the size. The second call sets
  // the real length, as a DER signature varies with its numbers.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len, U(input), input.size()) != 1) {
    return base::Unexpected(SSLError("sign vapid token"));
  }
  std::string der(der_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len, U(input),
                     input.size()) != 1) {
    return base::Unexpected(SSLError("sign vapid token"));
  }
  // JWS wants r || s, each 32 bytes, not the DER sequence OpenSSL gives.
  const unsigned char* p = U(der);
  // Decoding moves the pointer it is given, hence the separate p, and reads der_len bytes, not the
  // whole buffer.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)), ECDSA_SIG_free);
  if (!sig) return base::Unexpected(SSLError("decode vapid signature"));
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Each number is padded to 32 bytes: a short r would otherwise move s out of its place at byte
  // 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
    return base::Unexpected(SSLError("encode vapid signature"));
  }
  return input + "." + base::Base64URLEncode(raw);
}

}  // namespace velnor::webpush
