/*
 * Checks the pairing and envelope cryptography from the bottom up: key derivation, key agreement
 * and AES-GCM first reproduce published vectors, then the whole scheme reproduces a set of fixed
 * values read from a file. The later tests work on fresh random keys and look at properties
 * instead: both sides derive the same key, a changed input changes the result, nonces do not
 * repeat, and altered data is refused. Envelopes reach the tests by several routes (EncryptBytes,
 * the sealer, the piecewise writer), and each route is judged by opening the result with
 * DecryptBytes. Helpers of the internal header let a test fix a private scalar or a nonce that the
 * public functions draw at random.
 */
#include "server/internal/e2ee/crypto.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "server/internal/e2ee/internal/crypto.h"

namespace velnor::e2ee {
namespace {

// A fatal ASSERT cannot be used in a function that returns a value, so bad hex is recorded as a
// failure here and the caller goes on with an empty string.
std::string Unhex(std::string_view h) {
  auto r = base::HexDecode(h);
  EXPECT_TRUE(r) << h;
  return r ? *r : "";
}

// ---- known answers of the primitives ----

TEST(HKDF, MatchesTheRFCVectorsIncludingTheDefaultSalt) {
  // Both cases share this input of 22 bytes. They ask for 42 bytes of output, more than one
  // SHA-256 block, so the expansion has to run twice: 32 bytes from the first block and 10 from
  // the second.
  const std::string ikm(22, '\x0b');
  // RFC 5869 test case 1.
  auto okm = internal::HKDFBytes(ikm, Unhex("000102030405060708090a0b0c"),
                                 Unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm) << okm.error().Message();
  EXPECT_EQ(base::HexEncode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt and no info; an absent salt and an empty one are the same.
  const std::string want3 =
      "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8";
  // The two spellings must agree because HKDF replaces an absent salt by 32 zero bytes, and HMAC
  // pads a short key with zeros to its block size, so an empty key and a key of zeros are the same
  // key.
  auto absent = internal::HKDFBytes(ikm, std::nullopt, "", 42);
  auto empty = internal::HKDFBytes(ikm, std::string_view(), "", 42);
  ASSERT_TRUE(absent && empty);
  EXPECT_EQ(base::HexEncode(*absent), want3);
  EXPECT_EQ(base::HexEncode(*empty), want3);
}

TEST(ECDH, AgreesWithTheRFCVectorInBothDirections) {
  // RFC 5903, section 8.1 (P-256).
  auto i = internal::PrivateKeyFromScalar(
      Unhex("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433"));
  auto r = internal::PrivateKeyFromScalar(
      Unhex("c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53"));
  ASSERT_TRUE(i && r);
  // Each expected point is 65 bytes: the 04 that marks an uncompressed point, then 32 bytes of x
  // and 32 bytes of y. The vector pins the public half computed from each scalar before any
  // agreement is tried.
  const std::string gi =
      "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
      "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
  const std::string gr =
      "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
      "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
  EXPECT_EQ(i->PublicKeyText(), base::Base64StdEncode(Unhex(gi)));
  EXPECT_EQ(r->PublicKeyText(), base::Base64StdEncode(Unhex(gr)));
  // The public keys go through their text form and back, so the agreement below also depends on
  // DecodePublicKey giving the same point.
  auto pub_i = DecodePublicKey(i->PublicKeyText());
  auto pub_r = DecodePublicKey(r->PublicKeyText());
  ASSERT_TRUE(pub_i && pub_r);
  auto a = internal::SharedSecret(*i, *pub_r);
  auto b = internal::SharedSecret(*r, *pub_i);
  ASSERT_TRUE(a && b);
  // Only one direction is compared with the vector; the other is compared with the first, which
  // ties both to the published value.
  EXPECT_EQ(base::HexEncode(*a),
            "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de");
  EXPECT_EQ(*a, *b);
}

TEST(Envelope, OpensTheGCMReferenceVectorsOfAES256) {
  const std::string key(32, '\0');
  // An envelope carries its nonce as base64, while SealWithNonce further down takes the 12 raw
  // bytes.
  const std::string nonce = base::Base64StdEncode(std::string(12, '\0'));
  // Test cases 13 (empty plaintext) and 14 (one zero block) of McGrew and Viega's GCM paper.
  auto empty = DecryptBytes(
      key, CipherEnvelope{nonce, base::Base64StdEncode(Unhex("530f8afbc74536b9a963b4f1c4cb738b"))});
  // The ciphertext here is 16 bytes, the tag alone. Success with an empty plaintext must stay
  // distinct from a failure, which is why the result is asserted before its value is read.
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, "");
  auto block = DecryptBytes(
      key, CipherEnvelope{nonce, base::Base64StdEncode(Unhex("cea7403d4d606b6e074ec5d3baf39d18"
                                                             "d0d1c8a799996bf0265b98b5d48ab919"))});
  ASSERT_TRUE(block) << block.error().Message();
  EXPECT_EQ(*block, std::string(16, '\0'));
  // And seals to the same bytes.
  auto sealed = internal::SealWithNonce(key, std::string(12, '\0'), std::string(16, '\0'));
  ASSERT_TRUE(sealed);
  // The 32 bytes are one encrypted block of 16 followed by the tag of 16, the order that the
  // opening above relied on.
  EXPECT_EQ(base::HexEncode(*base::Base64StdDecode(sealed->ciphertext)),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

// ---- the scheme's fixed vectors, shared with the WebCrypto client ----

class SchemeVectors : public ::testing::Test {
 protected:
  // The path is relative, so the test has to run from the directory that holds testdata. A fatal
  // failure in SetUp keeps the test body from running, so S never reads an object that was not
  // loaded.
  void SetUp() override {
    auto text = base::ReadFile("testdata/vectors.json");
    ASSERT_TRUE(text) << text.error().Message();
    auto v = base::json::ParseObject(*text);
    ASSERT_TRUE(v) << v.error().Message();
    v_ = *v;
  }
  // A key that is not in the file makes at throw, which googletest reports as a failure of the
  // test using it.
  std::string S(std::string_view key) const { return std::string(v_.at(key).as_string()); }
  boost::json::object v_;
};

TEST_F(SchemeVectors, KeysProofsKeyAndEnvelopeAgreeByteForByte) {
  // Fixed scalars take the place of generated pairs: every proof and the session key cover the
  // public key texts, so nothing below could be compared with stored values if the keys changed
  // from run to run.
  auto client = internal::PrivateKeyFromScalar(Unhex(S("client_private_key_hex")));
  auto node = internal::PrivateKeyFromScalar(Unhex(S("node_private_key_hex")));
  ASSERT_TRUE(client && node);
  EXPECT_EQ(client->PublicKeyText(), S("client_eph_pk"));
  EXPECT_EQ(node->PublicKeyText(), S("node_eph_pk"));

  EXPECT_EQ(
      BuildOpenProof(S("pairing_secret"), S("node_id"), S("client_eph_pk"), S("client_nonce")),
      S("open_proof"));
  EXPECT_EQ(BuildAcceptProof(S("pairing_secret"), S("node_id"), S("client_eph_pk"),
                             S("node_eph_pk"), S("client_nonce"), S("server_nonce")),
            S("accept_proof"));

  // The node derives with its private key and the client's public key, the client the other
  // way round; both reach the vector's key.
  auto client_pub = DecodePublicKey(S("client_eph_pk"));
  auto node_pub = DecodePublicKey(S("node_eph_pk"));
  ASSERT_TRUE(client_pub && node_pub);
  auto at_node = DeriveKey(S("pairing_secret"), S("node_id"), S("client_eph_pk"), S("node_eph_pk"),
                           *node, S("client_nonce"), S("server_nonce"), *client_pub);
  auto at_client =
      DeriveKey(S("pairing_secret"), S("node_id"), S("client_eph_pk"), S("node_eph_pk"), *client,
                S("client_nonce"), S("server_nonce"), *node_pub);
  ASSERT_TRUE(at_node && at_client);
  EXPECT_EQ(base::HexEncode(*at_node), S("session_key_hex"));
  EXPECT_EQ(*at_client, *at_node);

  // The derived key, not the text of the file, is used from here on, so the request proofs and the
  // envelope are checked against the outcome of the whole handshake.
  const std::string key = *at_node;
  for (const auto& r : v_.at("requests").as_array()) {
    const auto& o = r.as_object();
    EXPECT_EQ(BuildRequestProof(key, o.at("method").as_string(), o.at("path").as_string(),
                                o.at("timestamp").as_string(), S("client_id")),
              o.at("proof").as_string())
        << o.at("path").as_string();
  }

  // The object holds the nonce twice, in base64 for opening the envelope and in hex for sealing it
  // again.
  const auto& env = v_.at("envelope").as_object();
  const CipherEnvelope e{std::string(env.at("nonce").as_string()),
                         std::string(env.at("ciphertext").as_string())};
  auto plain = DecryptBytes(key, e);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, env.at("plaintext").as_string());
  // GCM is deterministic once key, nonce and plaintext are fixed, so the entire envelope can be
  // compared, not only its plaintext.
  auto sealed = internal::SealWithNonce(key, Unhex(env.at("nonce_hex").as_string()), *plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, e);
}

// ---- proofs ----

TEST(ProofText, JoinRuleSeparatesEveryPartOfAProofButNotTheFirstElement) {
  // The expected literals are split after each separator because a hex escape takes every hex
  // digit that follows: written in one piece, \x1fb would be read as a single escape.
  EXPECT_EQ(internal::JoinParts({"a", "b", "c"}),
            "a\x1f"
            "b\x1f"
            "c");
  // An empty first element leaves no trace, so this list joins to the same text as {"b", "c"}. A
  // list is therefore unambiguous in this respect only if its first element is not empty.
  EXPECT_EQ(internal::JoinParts({"", "b", "c"}),
            "b\x1f"
            "c");  // empty first element
  EXPECT_EQ(internal::JoinParts({"a", "", "c"}),
            "a\x1f\x1f"
            "c");
  // A proof's list starts with its label, so an empty part still adds its separator.
  EXPECT_NE(BuildRequestProof("k", "GET", "", "t", "c"),
            BuildRequestProof("k", "GET", "t", "c", ""));
  // "L", then 0x1F and "", then 0x1F and "x": the same text as "L\x1f" followed by "x".
  EXPECT_EQ(internal::BuildProof("k", "L", {"", "x"}), internal::BuildProof("k", "L\x1f", {"x"}));
  // The joined texts are L, two separators and x against L, one separator and x, so an empty part
  // after the label still counts.
  EXPECT_NE(internal::BuildProof("k", "L", {"", "x"}), internal::BuildProof("k", "L", {"x"}));
}

TEST(ProofText, EachInputChangesTheProofAndTheShapeIsBase64OfThirtyTwoBytes) {
  const std::string key(32, 'k');
  const std::string base = BuildRequestProof(key, "GET", "/api/x", "2026-01-02T03:04:05Z", "c1");
  // A proof is 32 bytes, which base64 turns into 11 groups of four characters, the last one ending
  // in a single padding sign.
  EXPECT_EQ(base.size(), 44u);
  EXPECT_EQ(base::Base64StdDecode(base)->size(), 32u);
  const std::vector<std::string> others = {
      BuildRequestProof(std::string(32, 'j'), "GET", "/api/x", "2026-01-02T03:04:05Z", "c1"),
      BuildRequestProof(key, "get", "/api/x", "2026-01-02T03:04:05Z", "c1"),
      BuildRequestProof(key, "GET", "/api/x?", "2026-01-02T03:04:05Z", "c1"),
      // The same instant written another way is another proof.
      BuildRequestProof(key, "GET", "/api/x", "2026-01-02T03:04:05.000Z", "c1"),
      BuildRequestProof(key, "GET", "/api/x", "2026-01-02T04:04:05+01:00", "c1"),
      BuildRequestProof(key, "GET", "/api/x", "2026-01-02T03:04:05Z", "c2"),
  };
  // The set drops duplicates, so its size shows at once that the variants differ from each other
  // as well as from the base: six variants and the base must leave seven entries.
  std::set<std::string> all(others.begin(), others.end());
  all.insert(base);
  EXPECT_EQ(all.size(), others.size() + 1);
  // The open and accept proofs differ by label even over the same texts.
  EXPECT_NE(BuildOpenProof("s", "n", "c", "x"),
            internal::BuildProof("s", internal::kAcceptLabel, {"n", "c", "x"}));
}

TEST(ProofText, VerifyProofNeedsEqualLengthAndEveryByte) {
  const std::string p = BuildOpenProof("secret", "node", "key", "nonce");
  struct Case {
    std::string given;
    bool ok;
  };
  // The replacement depends on the character found, so the altered text always differs from the
  // original. A proof of 32 bytes ends in "=", so the last character becomes A here, and the
  // comparison must cover the padding as well.
  std::string first = p, last = p;
  first[0] = first[0] == 'A' ? 'B' : 'A';
  last[p.size() - 1] = last[p.size() - 1] == 'A' ? 'B' : 'A';
  // The rows cover a difference at either end, a text one character short (43), one too long (45),
  // an empty one, and one of the right length with wrong bytes throughout.
  const std::vector<Case> cases = {
      {p, true},
      {first, false},
      {last, false},
      {p.substr(0, 43), false},
      {p + "=", false},
      {"", false},
      {std::string(44, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyProof(p, c.given), c.ok) << c.given;
  EXPECT_TRUE(VerifyProof("", ""));
}

// ---- keys ----

TEST(Keys, GeneratedPairsTravelAsEightyEightCharactersAndAgree) {
  auto a = GenerateECDHKeypair();
  auto b = GenerateECDHKeypair();
  ASSERT_TRUE(a && b);
  // 65 bytes fill 22 base64 groups, hence 88 characters; the leading byte 04 marks the
  // uncompressed form.
  EXPECT_EQ(a->public_key.size(), 88u);
  EXPECT_EQ(base::Base64StdDecode(a->public_key)->at(0), '\x04');
  EXPECT_NE(a->public_key, b->public_key);
  auto pa = DecodePublicKey(a->public_key);
  auto pb = DecodePublicKey(b->public_key);
  ASSERT_TRUE(pa && pb);
  // Pair a plays the client and b the node. Each side uses its own private key with the other's
  // public key, but both pass the key texts in the same order, client first; swapping them on one
  // side would give different keys.
  auto k1 =
      DeriveKey("secret", "node", a->public_key, b->public_key, a->private_key, "cn", "sn", *pb);
  auto k2 =
      DeriveKey("secret", "node", a->public_key, b->public_key, b->private_key, "cn", "sn", *pa);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->size(), kSessionKeySize);
  EXPECT_EQ(*k1, *k2);
  // Every handshake text enters the key.
  auto other_secret =
      DeriveKey("secreT", "node", a->public_key, b->public_key, a->private_key, "cn", "sn", *pb);
  auto other_nonce =
      DeriveKey("secret", "node", a->public_key, b->public_key, a->private_key, "cn", "sN", *pb);
  ASSERT_TRUE(other_secret && other_nonce);
  EXPECT_NE(*other_secret, *k1);
  EXPECT_NE(*other_nonce, *k1);
  EXPECT_EQ(base::Base64StdDecode(NewServerNonce())->size(), 16u);
  EXPECT_EQ(NewServerNonce().size(), 24u);
}

TEST(Keys, DecodePublicKeyRefusesAnythingButAnUncompressedCurvePoint) {
  auto pair = GenerateECDHKeypair();
  ASSERT_TRUE(pair);
  const std::string point = *base::Base64StdDecode(pair->public_key);
  // This is a correct compressed form of the same valid point: 33 bytes, whose prefix is 02 for an
  // even y and 03 for an odd one, read from the lowest bit of the last byte. It is refused for its
  // form, not for its coordinates.
  std::string compressed = point.substr(0, 33);
  compressed[0] = (point[64] & 1) ? '\x03' : '\x02';
  // For a given x the curve has only the two values y and p - y, so flipping the lowest bit of y
  // moves the point off the curve.
  std::string off_curve = point;
  off_curve[64] ^= 1;
  // The hybrid form also carries both coordinates in 65 bytes, so the length alone does not tell
  // it from an accepted key; the leading byte has to be checked.
  std::string hybrid = point;
  hybrid[0] = '\x06';
  std::string zero_x(65, '\0');
  zero_x[0] = '\x04';
  struct Case {
    std::string name, text;
    base::Error want;  // absent: any decoder error
  };
  const std::vector<Case> cases = {
      {"compressed", base::Base64StdEncode(compressed), kErrInvalidPublicKey},
      {"off the curve", base::Base64StdEncode(off_curve), kErrInvalidPublicKey},
      {"hybrid", base::Base64StdEncode(hybrid), kErrInvalidPublicKey},
      {"all zero", base::Base64StdEncode(zero_x), kErrInvalidPublicKey},
      {"infinity", base::Base64StdEncode(std::string(1, '\0')), kErrInvalidPublicKey},
      {"truncated", base::Base64StdEncode(point.substr(0, 64)), kErrInvalidPublicKey},
      {"empty", "", kErrInvalidPublicKey},
      {"not base64", "not*base64", base::Error()},
      {"unpadded", base::Base64URLEncode(point), base::Error()},
  };
  for (const auto& c : cases) {
    auto r = DecodePublicKey(c.text);
    ASSERT_FALSE(r) << c.name;
    // An empty Error counts as false, so the rows without a wanted error are held to the decoder's
    // text instead.
    if (c.want) {
      EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
    } else {
      EXPECT_NE(r.error().Message().find("illegal base64 data"), std::string::npos)
          << c.name << ": " << r.error().Message();
    }
  }
  // Default-constructed keys hold a null handle; the agreement must answer with an error and not
  // follow it.
  EXPECT_FALSE(internal::SharedSecret(PrivateKey(), PublicKey()));
}

// ---- envelopes ----

TEST(Envelope, RoundTripsWithFreshNoncesAndEscapedJSON) {
  const std::string key = base::RandomBytes(32);
  // Without a NonceSequence each call draws its own random nonce, so the same plaintext under the
  // same key gives two different envelopes.
  auto a = EncryptBytes(key, "same plaintext");
  auto b = EncryptBytes(key, "same plaintext");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->nonce.size(), 16u);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(*DecryptBytes(key, *a), "same plaintext");
  EXPECT_EQ(*DecryptBytes(key, *b), "same plaintext");

  // The members are deliberately not in alphabetical order: the plaintext must keep b before a,
  // since sorting would change the bytes that are sealed.
  boost::json::object v{{"b", "<tag> & co"}, {"a", 1}};
  auto j = EncryptJSON(key, v);
  ASSERT_TRUE(j);
  EXPECT_EQ(*DecryptBytes(key, *j), R"({"b":"\u003ctag\u003e \u0026 co","a":1})");

  // The envelope's wire form and back.
  const std::string text = EncodeEnvelope(*a);
  EXPECT_EQ(text, R"({"nonce":")" + a->nonce + R"(","ciphertext":")" + a->ciphertext + R"("})");
  auto back = DecodeEnvelope(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *a);
}

// The node's nonces: the mark, then the count big-endian; never one twice, and the last one
// given is the last one there is.
TEST(Envelope, TheNodesNoncesCarryTheMarkAndCountUntilTheyRunOut) {
  const std::string mark = "\x01\x02\x03\x04\x05\x06\x07\x08";
  // Starting two below the limit leaves exactly two nonces, with the counts fffffffe and ffffffff,
  // so the end is reached without sealing four billion envelopes.
  NonceSequence near_end(mark, NonceSequence::kCount - 2);
  EXPECT_EQ(base::HexEncode(near_end.Next().value_or("")), "0102030405060708fffffffe");
  EXPECT_FALSE(near_end.Exhausted());
  EXPECT_EQ(base::HexEncode(near_end.Next().value_or("")), "0102030405060708ffffffff");
  EXPECT_TRUE(near_end.Exhausted());
  auto none = near_end.Next();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kErrNoncesExhausted));
  const std::string key = base::RandomBytes(32);
  // Both ways of sealing must pass the exhaustion on as an error; falling back to a random nonce
  // would go unmarked.
  EXPECT_FALSE(EncryptBytes(key, "x", &near_end));
  EXPECT_FALSE(EnvelopeWriter::New(
      key, [](std::string_view) { return base::Status(); }, &near_end));

  NonceSequence fresh;
  std::set<std::string> given;
  for (int i = 0; i < 1000; ++i) {
    auto env = EncryptBytes(key, "same", &fresh);
    ASSERT_TRUE(env);
    const std::string raw = base::Base64StdDecode(env->nonce).value_or("");
    EXPECT_TRUE(fresh.Marks(raw));
    EXPECT_FALSE(near_end.Marks(raw));
    EXPECT_TRUE(given.insert(raw).second);
    EXPECT_EQ(*DecryptBytes(key, *env), "same");
  }
  // All nonces of the sequence share the mark and the count is big-endian, so byte order is count
  // order and the first of the set is the earliest. Skipping 16 hex digits passes over the 8 bytes
  // of the mark and leaves the count, which starts at 0.
  EXPECT_EQ(base::HexEncode(*given.begin()).substr(16), "00000000");
  // A marked nonce needs the full 12 bytes and the whole mark: with three letters the text is only
  // 11 bytes long, and twelve bytes of 01 agree with the mark in the first byte only.
  EXPECT_TRUE(near_end.Marks(mark + "abcd"));
  EXPECT_FALSE(near_end.Marks(mark + "abc"));
  EXPECT_FALSE(near_end.Marks(std::string(kNonceSize, '\x01')));
}

TEST(Envelope, RefusesTamperingWrongKeysAndMalformedEnvelopesWithoutPlaintext) {
  const std::string key = base::RandomBytes(32);
  auto env = EncryptBytes(key, "secret reply body");
  ASSERT_TRUE(env);
  const std::string sealed = *base::Base64StdDecode(env->ciphertext);
  // Each call alters a fresh copy, so every row differs from the genuine envelope in one bit. The
  // plaintext has 17 bytes, so the sealed text has 33: position 0 lies in the body and position 32
  // in the tag.
  auto flip = [&](size_t at) {
    std::string s = sealed;
    s[at] ^= 0x01;
    return CipherEnvelope{env->nonce, base::Base64StdEncode(s)};
  };
  std::string nonce = *base::Base64StdDecode(env->nonce);
  nonce[0] ^= 0x01;
  struct Case {
    std::string name, key;
    CipherEnvelope env;
    std::string want;  // the error text, or its beginning
  };
  // The unpadded row first cuts the 33 sealed bytes to 32, because 33 bytes would encode to 44
  // characters with no padding to lose; 32 bytes end in one "=", which taking 43 characters
  // removes. The row without members shows that the size of the nonce is judged before the
  // ciphertext, since both are empty.
  const std::vector<Case> cases = {
      {"body bit", key, flip(0), "cipher: message authentication failed"},
      {"tag bit", key, flip(sealed.size() - 1), "cipher: message authentication failed"},
      {"nonce bit",
       key,
       {base::Base64StdEncode(nonce), env->ciphertext},
       "cipher: message authentication failed"},
      {"wrong key", base::RandomBytes(32), *env, "cipher: message authentication failed"},
      {"shorter than a tag",
       key,
       {env->nonce, base::Base64StdEncode("short")},
       "cipher: message authentication failed"},
      {"nonce of 16 bytes",
       key,
       {base::Base64StdEncode(std::string(16, 'n')), env->ciphertext},
       "invalid nonce size: 16"},
      {"no members", key, {}, "invalid nonce size: 0"},
      {"nonce not base64", key, {"!!!!", env->ciphertext}, "illegal base64 data at input byte 0"},
      {"ciphertext unpadded",
       key,
       {env->nonce, base::Base64StdEncode(sealed.substr(0, 32)).substr(0, 43)},
       "illegal base64 data at input byte "},
      {"key of 5 bytes", "12345", *env, "crypto/aes: invalid key size 5"},
  };
  for (const auto& c : cases) {
    auto r = DecryptBytes(c.key, c.env);
    ASSERT_FALSE(r) << c.name;
    // Only the beginning is compared, which lets a row leave out the exact position that the
    // base64 decoder reports.
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.name;
  }
  auto none = DecryptBytes(key, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kErrEnvelopeRequired));
  EXPECT_EQ(none.error().Message(), "cipher envelope required");
  EXPECT_FALSE(EncryptBytes("12345", "x"));
}

// The envelope's text is written straight, not through a JSON value: it must be the value's
// compact serialisation byte for byte, whatever the texts hold.
TEST(Envelope, WrittenTextIsTheJSONValuesByteForByte) {
  // The rows hold texts no base64 would contain: quotes and control characters, characters escaped
  // for HTML, the line separators U+2028 and U+2029, invalid UTF-8 and a NUL, whose string needs
  // its length of 10 given so as not to end there. The long rows check that escaping and replacing
  // also hold when the output grows far beyond the input.
  const std::vector<CipherEnvelope> cases = {
      {},
      {"AAAAAAAAAAAAAAAA", "Zm9vYmFy+/=="},
      {"quote \" and \\", "line\nfeed\ttab\r\x01\x1f"},
      {"<html> & co", "\xe2\x80\xa8 and \xe2\x80\xa9"},
      {"bad \xff\xfe utf-8", std::string("nul\0inside", 10)},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", base::Base64StdEncode(base::RandomBytes(100000))},
      {std::string(5000, '"'), std::string(5000, '\x80')},
  };
  for (const CipherEnvelope& c : cases) {
    EXPECT_EQ(EncodeEnvelope(c), base::json::Write(ToJson(c))) << c.nonce;
  }
}

// One sealer seals message after message under its key, each with a fresh nonce, its parts
// where they lie; each envelope is the one EncodeEnvelope writes and opens to the parts joined.
TEST(Envelope, SealerWritesEnvelopesThatOpenToThePartsJoined) {
  const std::string key = base::RandomBytes(32);
  auto sealer = internal::Sealer::New(key);
  ASSERT_TRUE(sealer);
  const std::string big = base::RandomBytes(70000);
  // The pairs are views, so big has to outlive the loop. They cover an empty message, either part
  // empty, and a large part in second and in first place.
  const std::vector<std::pair<std::string_view, std::string_view>> messages = {
      {"", ""}, {"a", ""}, {"", "b"}, {"header of 25 bytes.......", big}, {big, "x"}};
  std::set<std::string> nonces;
  for (const auto& [head, rest] : messages) {
    const std::string joined = std::string(head) + std::string(rest);
    // Text already in the buffer shows that AppendEnvelope adds to it and leaves what was there
    // alone.
    std::string out = "before";
    const base::Status st = sealer->AppendEnvelope({head, rest}, &out);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(out.substr(0, 6), "before");
    const std::string text = out.substr(6);
    EXPECT_EQ(text.size(), internal::Sealer::EnvelopeLength(joined.size()));
    auto env = DecodeEnvelope(text);
    ASSERT_TRUE(env) << text.substr(0, 100);
    // Decoding and encoding again must give the same text, which rules out envelopes that parse
    // but differ in spacing or member order.
    EXPECT_EQ(EncodeEnvelope(*env), text);
    nonces.insert(env->nonce);
    auto plain = DecryptBytes(key, *env);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_TRUE(*plain == joined) << joined.size();
  }
  EXPECT_EQ(nonces.size(), messages.size());
  auto bad = internal::Sealer::New("12345");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "crypto/aes: invalid key size 5");
}

// A message given to the writer in pieces of any size (a byte, two, three, a slice's worth and
// more, none at all) comes out as the envelope EncodeEnvelope writes, of the length declared,
// opening to the pieces joined; the writer's output goes to the sink as it is made.
TEST(Envelope, WriterSealsAMessageGivenInPieces) {
  const std::string key = base::RandomBytes(32);
  const std::string big = base::RandomBytes(200000);
  // Base64 works on groups of three bytes, so the small cuts leave each possible remainder between
  // two writes. 49152 is 3 times 16384 and encodes to 65536 characters; 49151 stops one byte
  // short, and the next piece completes the group. No write at all and one empty write must both
  // give the envelope of an empty message.
  const std::vector<std::vector<size_t>> cuts = {
      {},        {0},           {1},        {2},      {3},          {1, 1},   {2, 2, 2},
      {1, 0, 4}, {49151, 1, 2}, {49152, 7}, {150000}, {100, 99999}, {200000},
  };
  std::set<std::string> nonces;
  for (const std::vector<size_t>& pieces : cuts) {
    std::string out;
    size_t most = 0;
    // The sink refers to out and most, which are declared before the writer and so outlive it.
    auto w = EnvelopeWriter::New(key, [&](std::string_view piece) -> base::Status {
      out.append(piece);
      most = std::max(most, piece.size());
      return {};
    });
    ASSERT_TRUE(w);
    std::string joined;
    size_t at = 0;
    for (size_t n : pieces) {
      ASSERT_TRUE((*w)->Write(std::string_view(big).substr(at, n)));
      joined += big.substr(at, n);
      at += n;
    }
    ASSERT_TRUE((*w)->Finish());
    const std::string label =
        std::to_string(pieces.size()) + " pieces, " + std::to_string(joined.size()) + " bytes";
    // The fixed text and the nonce take 44 characters, and the ciphertext with its tag takes 4 for
    // each started group of three bytes. An empty message gives 44 + 24 = 68, as do 1 and 2 bytes;
    // 3 bytes give 72.
    EXPECT_EQ(out.size(), EnvelopeWriter::Length(joined.size())) << label;
    auto env = DecodeEnvelope(out);
    ASSERT_TRUE(env) << label << ": " << out.substr(0, 100);
    EXPECT_EQ(EncodeEnvelope(*env), out) << label;
    auto plain = DecryptBytes(key, *env);
    ASSERT_TRUE(plain) << label << ": " << plain.error().Message();
    EXPECT_TRUE(*plain == joined) << label;
    // The envelope of 200000 bytes is 266732 characters long, so a writer that held it back and
    // passed it on whole would exceed this limit of 102400.
    EXPECT_LT(most, size_t{100} << 10) << label << ": written in pieces";
    nonces.insert(env->nonce);
    EXPECT_FALSE((*w)->Write("more")) << "nothing after the end";
  }
  EXPECT_EQ(nonces.size(), cuts.size());
  // A failing sink ends the writing with its error.
  auto failing = EnvelopeWriter::New(key, [](std::string_view) -> base::Status {
    return base::Unexpected(base::NewError("peer gone"));
  });
  ASSERT_TRUE(failing);
  // New succeeds with this sink; the error appears at the write and comes back unchanged.
  EXPECT_EQ((*failing)->Write(big).error().Message(), "peer gone");
  auto bad = EnvelopeWriter::New("12345", [](std::string_view) { return base::Status(); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "crypto/aes: invalid key size 5");
}

TEST(Envelope, DecodeFollowsTheJSONRules) {
  auto arr = DecodeEnvelope("[1]");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().Message(), "json: cannot unmarshal array into CipherEnvelope");
  EXPECT_FALSE(DecodeEnvelope(R"({"nonce":1,"ciphertext":""})"));
  EXPECT_FALSE(DecodeEnvelope("{"));
  // A bare null is not an object, yet it is accepted and gives an envelope with both members
  // empty, unlike the array above.
  auto null = DecodeEnvelope("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, CipherEnvelope{});
  auto extra = DecodeEnvelope(R"({"nonce":"n","ciphertext":"c","other":true})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (CipherEnvelope{"n", "c"}));
  // A plain request object decodes to an empty envelope, which does not decrypt.
  auto plain = DecodeEnvelope(R"({"type":"ping"})");
  // Decoding alone therefore does not prove that an envelope was sent; the empty nonce is caught
  // only when it is opened.
  ASSERT_TRUE(plain);
  EXPECT_EQ(DecryptBytes(std::string(32, 'k'), *plain).error().Message(), "invalid nonce size: 0");
}

}  // namespace
}  // namespace velnor::e2ee
