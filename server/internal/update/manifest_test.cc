// The signed manifest: key settings, signature, payload, version and artifacts; the digest and
// size check of a downloaded file; whether an install may update itself.
#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "server/internal/update/internal/update_internal.h"
#include "server/internal/update/testing/release_server.h"

namespace velnor::update::internal {
namespace {

using testing::SignedEnvelope;
using testing::SigningKey;

// Runs the manifest, file digest and support checks over tables of cases and compares the
// resulting messages. Envelopes are signed during the test with SigningKey objects, and Err
// reduces a result to "ok" or its message so that good and bad cases fit one column. The remaining
// tests use a hand-built manifest, a five-byte temporary file, and pairs of executable path and
// key setting. Each test makes its own data, so they do not depend on running order.
std::string Err(const base::Result<ReleaseManifest>& r) {
  return r ? std::string("ok") : r.error().Message();
}

// Each failing row breaks one step while the steps before it still succeed, so the expected
// message also pins the order of the checks in VerifyManifest.
TEST(UpdateManifest, VerifiesTheSignatureOverThePayloadBytesAndTheVersion) {
  SigningKey key;
  const std::string payload =
      testing::ManifestPayload("v1.4.0", "a.tar.gz", std::string(64, 'a'), 5);
  const std::string b64 = base::Base64StdEncode(payload);
  const std::string sig = base::Base64StdEncode(key.Sign(payload));
  // Without its padding the key fails the first decoding attempt and exercises the one that
  // restores it.
  std::string unpadded_key = key.PublicBase64();
  while (unpadded_key.ends_with('=')) unpadded_key.pop_back();
  std::string tampered = payload;
  // One letter of the artifact name changes and the JSON stays well formed, so only the signature
  // can reveal the difference.
  tampered[tampered.find("a.tar.gz")] = 'b';
  SigningKey other;

  struct Case {
    const char* name;
    std::string key;
    std::string envelope;
    std::string tag;
    std::string want;
  };
  // Several rows depend on how far they get. "[1" is properly signed, so it passes verification
  // and fails in the parser. "abc" is valid base64 content but only 3 bytes long, so it fails as a
  // signature rather than as an encoding. In the bad payload row the signature "x" is not reached,
  // because the payload is decoded first. The key "0123456789" decodes to 10 bytes and stops at
  // the length check.
  const Case cases[] = {
      {"good", key.PublicBase64(), SignedEnvelope(key, payload), "v1.4.0", "ok"},
      {"unpadded key and values, spaces", "  " + unpadded_key + "\n",
       R"({"payload":" )" + std::string(b64.substr(0, b64.find('='))) + R"( ","signature":")" +
           sig.substr(0, sig.find('=')) + R"(","extra":1})",
       "v1.4.0", "ok"},
      {"payload altered after signing", key.PublicBase64(),
       R"({"payload":")" + base::Base64StdEncode(tampered) + R"(","signature":")" + sig + R"("})",
       "v1.4.0", "release manifest signature verification failed"},
      {"signed over the base64 text", key.PublicBase64(),
       R"({"payload":")" + b64 + R"(","signature":")" + base::Base64StdEncode(key.Sign(b64)) +
           R"("})",
       "v1.4.0", "release manifest signature verification failed"},
      {"another key", other.PublicBase64(), SignedEnvelope(key, payload), "v1.4.0",
       "release manifest signature verification failed"},
      {"short signature", key.PublicBase64(),
       R"({"payload":")" + b64 + R"(","signature":")" + base::Base64StdEncode("abc") + R"("})",
       "v1.4.0", "release manifest signature verification failed"},
      {"version mismatch", key.PublicBase64(), SignedEnvelope(key, payload), "v1.4.1",
       "release manifest version mismatch: got \"v1.4.0\" want \"v1.4.1\""},
      {"missing signature", key.PublicBase64(), R"({"payload":")" + b64 + R"(","signature":" "})",
       "v1.4.0", "release manifest envelope missing payload or signature"},
      {"not json", key.PublicBase64(), "nope", "v1.4.0", "release manifest envelope invalid: "},
      {"bad payload base64", key.PublicBase64(), R"({"payload":"%%%","signature":"x"})", "v1.4.0",
       "release manifest payload invalid: "},
      {"payload not json", key.PublicBase64(), SignedEnvelope(key, "[1"), "v1.4.0",
       "release manifest invalid: "},
      {"blank key", " ", SignedEnvelope(key, payload), "v1.4.0",
       "auto update requires a configured release manifest public key"},
      {"undecodable key", "***", SignedEnvelope(key, payload), "v1.4.0",
       "release manifest public key invalid: "},
      {"short key", base::Base64StdEncode("0123456789"), SignedEnvelope(key, payload), "v1.4.0",
       "release manifest public key invalid length: got 10 want 32"},
  };
  for (const Case& c : cases) {
    const std::string got = Err(VerifyManifest(c.key, c.envelope, c.tag));
    // Comparing prefixes lets a row end at "invalid: " and leave the JSON or base64 decoder's own
    // wording open.
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
}

// The entries cover a digest one character short, an uppercase digest with spaces around it, and
// one of the right length made of a letter that is not hex. The stored name " a.tar.gz " must
// still be found by its trimmed form.
TEST(UpdateManifest, ArtifactsAreFoundByTrimmedNameWithAValidDigest) {
  ReleaseManifest m{.version = "v1",
                    .artifacts = {{" a.tar.gz ", std::string(63, 'a'), 0},
                                  {"b.tar.gz", " " + std::string(64, 'B') + " ", 7},
                                  {"c.tar.gz", std::string(64, 'g'), 0}}};
  auto a = m.FindArtifact("a.tar.gz");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(),
            "release manifest artifact a.tar.gz invalid sha256: got 63 hex chars want 64");
  auto b = m.FindArtifact("b.tar.gz");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, 7);
  // Its 64 characters pass the length check, so this failure comes from the hex decoder; the
  // wording is not fixed here.
  EXPECT_FALSE(m.FindArtifact("c.tar.gz"));
  EXPECT_EQ(m.FindArtifact("d.tar.gz").error().Message(),
            "release manifest missing artifact: d.tar.gz");
}

// The file holds 5 bytes, the count that the size messages must report.
TEST(UpdateManifest, DownloadedFileSizeIsCheckedBeforeItsDigest) {
  auto dir = base::TempDir::Create("velnor-manifest-");
  ASSERT_TRUE(dir);
  const std::string file = dir->path() + "/a";
  ASSERT_TRUE(base::WriteFile(file, "hello"));
  const std::string good = base::SHA256Hex("hello");
  const std::string bad = base::SHA256Hex("other");
  struct Case {
    std::string digest;
    int64_t size;
    std::string want;
  };
  // Size 0 turns the size check off, so the wrong digest shows up by itself in the third row. In
  // the fourth both values are wrong and the size is reported. The last row has the right size but
  // a digest text that fails before the file is opened.
  const Case cases[] = {
      {good, 5, ""},
      {good, 0, ""},
      {bad, 0, "downloaded artifact sha256 verification failed"},
      {bad, 6, "downloaded artifact size mismatch: got 5 want 6"},
      {good, 4, "downloaded artifact size mismatch: got 5 want 4"},
      {"12", 5, "got 2 hex chars want 64"},
  };
  for (const Case& c : cases) {
    base::Status st = VerifyFileSHA256(file, c.digest, c.size);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.digest << " " << c.size;
  }
}

// Both functions are called for every row, including those where updating is supported and the
// message would have no use for that reason alone.
TEST(UpdateSupport, NeedsAKeyAndAReleaseBinaryName) {
  SigningKey key;
  const std::string k = key.PublicBase64();
  struct Case {
    const char* exe;
    std::string key;
    bool supported;
    const char* message;
  };
  // The supported rows still expect the install path message, since UnsupportedMessage judges only
  // the key and the name. An empty path counts as a wrong name. In the last row key and name both
  // fail, and the key's message wins.
  const Case cases[] = {
      {"/opt/velnor/bin/velnor", k, true,
       "Auto update is unavailable for the current install path."},
      {"/x/VELNOR.EXE", k, true, "Auto update is unavailable for the current install path."},
      {"/x/velnor-old.exe", k, false, "Auto update is only available for velnor release binaries."},
      {"", k, false, "Auto update is only available for velnor release binaries."},
      {"/x/velnor", "", false,
       "Auto update is unavailable because the release verification public key is not "
       "configured."},
      {"/x/velnor-old", "", false,
       "Auto update is unavailable because the release verification public key is not "
       "configured."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanAutoUpdate(c.exe, c.key), c.supported) << c.exe;
    EXPECT_EQ(UnsupportedMessage(c.exe, c.key), c.message) << c.exe;
  }
}

}  // namespace
}  // namespace velnor::update::internal
