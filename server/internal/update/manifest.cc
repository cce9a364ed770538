// The signed release manifest: the build's public key, the envelope's signature, the payload's
// artifacts, and whether this install can update itself at all.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/json.hpp>

#include "lib/base/format.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/update/internal/update_internal.h"

namespace velnor::update::internal {
namespace {

namespace json = boost::json;

// Decides whether a release manifest can be believed and whether a downloaded file matches it.
// VerifyManifest goes through a fixed order: key setting, envelope, base64 values, signature, and
// only then the payload's JSON and version, so no payload field is read before the signature
// holds. FindArtifact picks one entry from the resulting manifest, and VerifyFileSHA256 compares a
// file with the digest and size its caller passes. CanAutoUpdate and UnsupportedMessage reuse the
// key check together with the executable's name. The functions share no mutable state.
constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

// A missing key and a value of another type both give an empty string, so callers handle them
// alike: a numeric version reads as "".
std::string TextField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Text such as "[1" fails in the parser, while "[1]" parses and is turned away by the object
// check, so callers can look up keys directly.
base::Result<json::object> DecodeObject(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return base::Unexpected(v.error());
  if (!v->is_object()) {
    return base::Unexpected(base::NewError("json: cannot unmarshal value into object"));
  }
  return v->as_object();
}

// Expects a key of kPublicKeySize bytes, which UpdatePublicKey has already enforced; the
// signature's length is checked here because its decoder accepts any length.
bool VerifyEd25519(std::string_view key, std::string_view sig, std::string_view msg) {
  if (sig.size() != kSignatureSize) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call. OpenSSL reports failure as 0 or a negative number, so only a result of exactly 1 counts.
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  // Both free functions accept null, so a failed context allocation needs no separate exit.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

// Only the last path element counts, in any case: "/x/VELNOR.EXE" passes and "/x/velnor-old.exe"
// does not.
bool ReleaseBinaryName(std::string_view executable) {
  const std::string name = base::ToLowerASCII(base::paths::Base(base::TrimSpace(executable)));
  return name == "velnor" || name == "velnor.exe";
}

}  // namespace

base::Result<std::string> DecodeBase64String(std::string_view text) {
  text = base::TrimSpace(text);
  if (auto padded = base::Base64StdDecode(text); padded) return padded;
  // Unpadded: the same alphabet once the padding is put back; a text that padding cannot
  // complete keeps the decoder's own error.
  std::string with_padding(text);
  // A 32-byte key is 44 characters with its one "="; given as 43, it gets that character back
  // here. Text that already contains "=" is decoded again unchanged, which returns the decoder's
  // error.
  if (with_padding.find('=') == std::string::npos) {
    while (with_padding.size() % 4 != 0) with_padding.push_back('=');
  }
  return base::Base64StdDecode(with_padding);
}

// Returns the raw 32 bytes, not the text. Length is counted after trimming, so "12" reports 2
// characters, while 64 characters with a non-hex letter fail in HexDecode.
base::Result<std::string> ParseSHA256Hex(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() != 64) {
    return base::Unexpected(base::Errorf("got %d hex chars want %d", text.size(), 64));
  }
  return base::HexDecode(text);
}

// Blank, undecodable and wrongly sized settings get separate errors; a value of 10 bytes decodes
// well and is stopped by the length check.
base::Result<std::string> UpdatePublicKey(std::string_view setting) {
  setting = base::TrimSpace(setting);
  if (setting.empty()) {
    return base::Unexpected(
        base::NewError("auto update requires a configured release manifest public key"));
  }
  auto key = DecodeBase64String(setting);
  if (!key) {
    return base::Unexpected(base::Errorf("release manifest public key invalid: %w", key.error()));
  }
  if (key->size() != kPublicKeySize) {
    return base::Unexpected(base::Errorf(
        "release manifest public key invalid length: got %d want %d", key->size(), kPublicKeySize));
  }
  return key;
}

base::Result<ReleaseManifest> VerifyManifest(std::string_view key_setting,
                                             std::string_view envelope, std::string_view tag) {
  VELNOR_ASSIGN_OR_RETURN(std::string key, UpdatePublicKey(key_setting));
  auto env = DecodeObject(envelope);
  if (!env) {
    return base::Unexpected(base::Errorf("release manifest envelope invalid: %w", env.error()));
  }
  const std::string payload_text = TextField(*env, "payload");
  const std::string signature_text = TextField(*env, "signature");
  if (base::TrimSpace(payload_text).empty() || base::TrimSpace(signature_text).empty()) {
    return base::Unexpected(
        base::NewError("release manifest envelope missing payload or signature"));
  }
  auto payload = DecodeBase64String(payload_text);
  if (!payload) {
    return base::Unexpected(base::Errorf("release manifest payload invalid: %w", payload.error()));
  }
  auto signature = DecodeBase64String(signature_text);
  if (!signature) {
    return base::Unexpected(
        base::Errorf("release manifest signature invalid: %w", signature.error()));
  }
  // The signature covers the decoded payload bytes, not their base64 text, so dropping the padding
  // in the envelope does not invalidate it.
  if (!VerifyEd25519(key, *signature, *payload)) {
    return base::Unexpected(base::NewError("release manifest signature verification failed"));
  }
  auto body = DecodeObject(*payload);
  if (!body) return base::Unexpected(base::Errorf("release manifest invalid: %w", body.error()));
  ReleaseManifest m;
  m.version = TextField(*body, "version");
  m.repo = TextField(*body, "repo");
  // An absent or null list is accepted and leaves no artifacts; FindArtifact then reports the
  // wanted name as missing.
  if (const json::value* arts = body->if_contains("artifacts");
      arts != nullptr && !arts->is_null()) {
    if (!arts->is_array()) {
      return base::Unexpected(base::Errorf(
          "release manifest invalid: %w",
          base::NewError("json: cannot unmarshal artifacts into a list of artifacts")));
    }
    for (const json::value& a : arts->as_array()) {
      if (!a.is_object()) continue;
      ManifestArtifact art;
      art.name = TextField(a.as_object(), "name");
      art.sha256 = TextField(a.as_object(), "sha256");
      // A missing, textual or fractional size leaves 0, which VerifyFileSHA256 takes to mean that
      // no size is known.
      if (const json::value* size = a.as_object().if_contains("size"); size != nullptr) {
        if (size->is_int64()) art.size = size->as_int64();
        if (size->is_uint64()) art.size = static_cast<int64_t>(size->as_uint64());
      }
      m.artifacts.push_back(std::move(art));
    }
  }
  // Only the manifest's version is normalized, so tag must already be in NormalizeTag's form. As
  // the version lies inside the signed payload, a correctly signed manifest of one release is
  // refused for another.
  if (NormalizeTag(m.version) != tag) {
    return base::Unexpected(
        base::Errorf("release manifest version mismatch: got %q want %q", m.version, tag));
  }
  return m;
}

// The stored name is trimmed but the argument is not. The first match decides: if its digest is
// malformed the search ends with an error, even when a later entry has the same name. The returned
// artifact keeps its digest as text.
base::Result<ManifestArtifact> ReleaseManifest::FindArtifact(std::string_view name) const {
  for (const ManifestArtifact& a : artifacts) {
    if (base::TrimSpace(a.name) != name) continue;
    if (auto digest = ParseSHA256Hex(a.sha256); !digest) {
      return base::Unexpected(
          base::Errorf("release manifest artifact %s invalid sha256: %w", name, digest.error()));
    }
    return a;
  }
  return base::Unexpected(base::Errorf("release manifest missing artifact: %s", name));
}

bool CanAutoUpdate(std::string_view executable, std::string_view key_setting) {
  return !base::TrimSpace(executable).empty() && UpdatePublicKey(key_setting).has_value() &&
         ReleaseBinaryName(executable);
}

// The key is examined first, so a missing key hides a wrong name. This does not repeat
// CanAutoUpdate's verdict: with a valid key and a release name it still returns the install path
// message.
std::string UnsupportedMessage(std::string_view executable, std::string_view key_setting) {
  if (!UpdatePublicKey(key_setting)) {
    return "Auto update is unavailable because the release verification public key is not "
           "configured.";
  }
  if (ReleaseBinaryName(executable))
    return "Auto update is unavailable for the current install path.";
  return "Auto update is only available for velnor release binaries.";
}

// The digest text is parsed before the file is opened, so a malformed digest is reported even if
// the file does not exist. The file is hashed in blocks, which keeps memory use independent of its
// size.
base::Status VerifyFileSHA256(const std::string& file, std::string_view digest_text, int64_t size) {
  VELNOR_ASSIGN_OR_RETURN(std::string want, ParseSHA256Hex(digest_text));
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return base::Unexpected(base::PathErr("open", file, errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[64 * 1024];
  int64_t count = 0;
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    EVP_DigestUpdate(md, buf, n);
    count += static_cast<int64_t>(n);
  }
  // fread returns 0 both at the end and on an error; ferror tells them apart and has to be asked
  // before the stream is closed.
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  unsigned char got[EVP_MAX_MD_SIZE];
  unsigned int got_len = 0;
  EVP_DigestFinal_ex(md, got, &got_len);
  EVP_MD_CTX_free(md);
  // This comes before the comparisons because a partly read file would otherwise be reported as a
  // size or digest mismatch.
  if (read_error) return base::Unexpected(base::PathErr("read", file, EIO));
  if (size > 0 && count != size) {
    return base::Unexpected(
        base::Errorf("downloaded artifact size mismatch: got %d want %d", count, size));
  }
  // The length test guards the comparison, which reads want.size() bytes from got.
  if (got_len != want.size() || CRYPTO_memcmp(got, want.data(), want.size()) != 0) {
    return base::Unexpected(base::NewError("downloaded artifact sha256 verification failed"));
  }
  return {};
}

// An empty string means that no URL can be formed. Names with a slash or backslash are refused so
// that the asset stays a single path segment below the base, and trailing slashes on the base are
// dropped so that exactly one separates the two.
std::string RelayAssetURL(std::string_view download_base, std::string_view asset_name) {
  asset_name = base::TrimSpace(asset_name);
  download_base = base::TrimSpace(download_base);
  if (asset_name.empty() || download_base.empty() ||
      asset_name.find_first_of("/\\") != std::string_view::npos) {
    return "";
  }
  while (download_base.ends_with('/')) download_base.remove_suffix(1);
  return std::string(download_base) + "/" + std::string(asset_name);
}

}  // namespace velnor::update::internal
