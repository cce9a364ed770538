/*
 * Checks the encryption and token helpers of crypto.h without a network or a push service.
 * Encryption is pinned to a published example by fixing the sender key and salt, then tried with
 * fresh random keys at its refusals and at the largest payload. Tokens are split at their dots and
 * decoded, since key and signature differ from run to run. The pure string helpers for audience
 * and subject run through small tables.
 */
#include "server/internal/webpush/internal/crypto.h"

#include <gtest/gtest.h>

#include "lib/base/ids.h"
#include "lib/base/strings.h"

namespace velnor::webpush {
namespace {

std::string B64(std::string_view s) {
  auto r = base::Base64URLDecode(s);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
  // function with a result. A bad literal therefore reports itself and goes on as an empty string.
  EXPECT_TRUE(r) << s;
  return r ? *r : "";
}

// The worked example of the Web Push message encryption standard (RFC 8291, appendix A).
TEST(WebPushCrypto, MatchesTheStandardsExample) {
  // EncryptMessage draws a new sender key and salt each time, so only EncryptMessageWith with both
  // fixed gives bytes that can be compared.
  RawKeyPair sender{.public_key = B64("BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocIn"
                                      "mYWAmS6TlzAC8wEqKK6PBru3jl7A8"),
                    .private_key = B64("yfVZwWD-o47AYiE3JiSTS1eTXI3EAvpf7ABIyTK-sGu")};
  std::string ua_public = B64(
      "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
  auto body =
      EncryptMessageWith("When I grow up, I want to be a watermelon", ua_public,
                         B64("BTBZMqHH6r4Tts7J_aSIgg"), sender, B64("DGv6ra1nlYgDCS1FRnbzlw"));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(
      base::Base64URLEncode(*body),
      "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLoc"
      "InmYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGN"
      "WQexSgSxsj_Qulcy4a-fN");
}

TEST(WebPushCrypto, RefusesBadKeysAndOversizedPayloads) {
  auto ua = GenerateKeyPair();
  ASSERT_TRUE(ua);
  EXPECT_EQ(ua->public_key.size(), kPointSize);
  EXPECT_EQ(ua->private_key.size(), kScalarSize);
  const std::string auth(16, 'a');
  struct Case {
    // The first case has the right length and prefix, so only the curve check can refuse it. The
    // last holds 4080 bytes: with the one-byte delimiter and the 16-byte tag that makes 4097, one
    // more than a record holds.
    std::string name, plaintext, ua_public, auth, want;
  } cases[] = {
      {"point off the curve", "x", "\x04" + std::string(64, '\x01'), auth, "invalid P-256 key"},
      {"compressed point", "x", "\x02" + std::string(32, '\x01'), auth, "invalid P-256 public key"},
      {"short auth", "x", ua->public_key, "abc", "invalid auth secret size"},
      {"larger than one record", std::string(4096 - 16, 'p'), ua->public_key, auth,
       "web push payload too large"},
  };
  for (const Case& c : cases) {
    auto r = EncryptMessage(c.plaintext, c.ua_public, c.auth);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // The largest plaintext that fits: one record of exactly 4096 bytes after the header.
  auto fits = EncryptMessage(std::string(4096 - 17, 'p'), ua->public_key, auth);
  ASSERT_TRUE(fits);
  // Salt, record size, key length and sender point form a header of 16 + 4 + 1 + 65 = 86 bytes, so
  // the whole body is 4182 bytes.
  EXPECT_EQ(fits->size(), 16 + 4 + 1 + kPointSize + 4096);
}

TEST(WebPushCrypto, VAPIDTokenShape) {
  auto key = GenerateKeyPair();
  ASSERT_TRUE(key);
  auto token = VAPIDToken("https://push.example.net", "mailto:a@b.c", 1'800'000'000, *key);
  ASSERT_TRUE(token);
  std::vector<std::string> parts = base::Split(*token, ".");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(B64(parts[0]), R"({"typ":"JWT","alg":"ES256"})");
  EXPECT_EQ(B64(parts[1]),
            R"({"aud":"https://push.example.net","exp":1800000000,"sub":"mailto:a@b.c"})");
  EXPECT_EQ(B64(parts[2]).size(), 64u);  // r || s, not DER
  // The private scalar does not belong to the public key. Signing must refuse such a pair, since a
  // push service could not verify the token against the key sent with it.
  RawKeyPair mismatched{.public_key = key->public_key, .private_key = std::string(32, '\x07')};
  EXPECT_FALSE(VAPIDToken("https://x", "s", 1, mismatched));
}

TEST(WebPushCrypto, AudienceAndSubject) {
  struct Case {
    std::string endpoint, audience;
  } audiences[] = {
      {"https://fcm.googleapis.com/fcm/send/abc", "https://fcm.googleapis.com"},
      {"https://updates.push.services.mozilla.com:8443/wpush/v2/x?y=1",
       "https://updates.push.services.mozilla.com:8443"},
      {"http://127.0.0.1:4000/push/a", "http://127.0.0.1:4000"},
  };
  for (const Case& c : audiences) {
    auto a = VAPIDAudience(c.endpoint);
    ASSERT_TRUE(a) << c.endpoint;
    EXPECT_EQ(*a, c.audience);
  }
  // Without a scheme the text is no URI, and the error quotes the input.
  EXPECT_EQ(VAPIDAudience("not a url").error().Message(),
            "invalid web push endpoint \"not a url\"");
  struct Subject {
    std::string contact, claim;
  } subjects[] = {
      {" ops@example.com ", "mailto:ops@example.com"},
      {"mailto:ops@example.com", "mailto:ops@example.com"},
      {"https://example.com/contact", "https://example.com/contact"},
  };
  for (const Subject& c : subjects) EXPECT_EQ(VAPIDSubject(c.contact), c.claim) << c.contact;
}

}  // namespace
}  // namespace velnor::webpush
