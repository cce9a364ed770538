// The node's side of pairing, request proofs and envelopes against an independent client on
// Node's WebCrypto (testdata/webcrypto_client.mjs), as the browser application runs them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/e2ee/chunks.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"
#include "server/internal/e2ee/testing/webcrypto_client.h"
#include "testing/testutil/peer.h"

namespace velnor::e2ee {
namespace {

namespace json = boost::json;

using testing::AcceptPairing;
using testing::Str;
using testing::WebCryptoClient;

const Config kConfig{
    .enabled = true, .node_id = "7NodeId22chars0000abcd", .pairing_secret = "s3cr3t"};

json::object OpenRequest(const std::string& client_id, const Config& cfg = kConfig) {
  return testing::OpenRequest(client_id, cfg);
}

TEST(WebCryptoClient, AgreesWithTheFixedVectors) {
  VELNOR_REQUIRE_PROGRAM("node");
  WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  auto abs = base::paths::Abs("testdata/vectors.json");
  ASSERT_TRUE(abs);
  auto r = client.Call({{"op", "vectors"}, {"path", *abs}});
  EXPECT_EQ(r["ok"], true) << base::json::Write(r);
}

TEST(WebCryptoClient, PairsProvesRequestsAndExchangesEnvelopesBothWays) {
  VELNOR_REQUIRE_PROGRAM("node");
  WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  Manager m(kConfig);

  json::object open = client.Call(OpenRequest("browser-1"));
  ASSERT_EQ(Str(open, "client_eph_pk").size(), 88u);
  auto reply = AcceptPairing(m, open);
  ASSERT_TRUE(reply) << reply.error().Message();
  json::object accept = *reply;
  accept["op"] = "accept";
  ASSERT_EQ(client.Call(accept)["ok"], true);

  auto session = m.SessionForClient("browser-1");
  ASSERT_TRUE(session);
  EXPECT_EQ(Str(client.Call({{"op", "key"}}), "key_hex"), base::HexEncode(session->key));

  // A proved request with an encrypted body, from the client to the node.
  const std::string ts = base::Time::Now().Format();
  const std::string path = "/api/sessions/abc/messages?a=1&b=%20";
  const std::string body = R"({"text":"héllo <b>"})";
  json::object sent = client.Call(
      {{"op", "request"}, {"method", "POST"}, {"path", path}, {"ts", ts}, {"body", body}});
  const std::string proof = Str(sent, "proof");
  RequestProofCheck check{
      .client_id = "browser-1", .method = "POST", .path = path, .timestamp = ts, .proof = proof};
  auto checked = m.CheckRequestProof(check);
  ASSERT_TRUE(checked) << checked.error().Message();
  CipherEnvelope env;
  ASSERT_TRUE(FromJson(sent["envelope"], &env));
  auto plain = DecryptBytes(checked->key, env);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, body);
  // Replayed by whoever carried it: refused.
  EXPECT_TRUE(base::Is(m.CheckRequestProof(check).error(), kErrProofReplayed));
  // Altered on the way: not decrypted.
  std::string sealed = *base::Base64StdDecode(env.ciphertext);
  sealed[2] ^= 0x20;
  EXPECT_FALSE(
      DecryptBytes(checked->key, CipherEnvelope{env.nonce, base::Base64StdEncode(sealed)}));

  // An encrypted reply, from the node to the client.
  auto out = EncryptJSON(checked->key, json::object{{"ok", true}, {"text", "<b>&"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(Str(client.Call({{"op", "decrypt"}, {"envelope", ToJson(*out)}}), "plaintext"),
            R"({"ok":true,"text":"\u003cb\u003e\u0026"})");
  CipherEnvelope tampered = *out;
  std::string bytes = *base::Base64StdDecode(tampered.ciphertext);
  bytes.back() ^= 0x01;
  tampered.ciphertext = base::Base64StdEncode(bytes);
  json::object refused = client.Call({{"op", "decrypt"}, {"envelope", ToJson(tampered)}});
  EXPECT_FALSE(refused.contains("plaintext"));
  EXPECT_TRUE(refused.contains("refused"));
}

// The chunked form both ways: what the node seals the client opens, what the client seals the
// node opens, over sizes around a chunk's edge; and the client refuses the node's form with a
// chunk dropped, as the node refuses the client's.
TEST(WebCryptoClient, ChunkedBodiesBothWays) {
  VELNOR_REQUIRE_PROGRAM("node");
  WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  Manager m(kConfig);
  ASSERT_TRUE(testing::Pair(client, m, "browser-c"));
  const std::string key = m.SessionForClient("browser-c")->key;
  for (size_t size : std::vector<size_t>{0, 1, kChunkDataSize, kChunkDataSize + 1, 200000}) {
    SCOPED_TRACE(size);
    const std::string data = base::RandomBytes(size);
    auto sealed = EncryptChunks(key, data);
    ASSERT_TRUE(sealed);
    json::object opened = client.Call({{"op", "open_chunks"}, {"body", *sealed}});
    ASSERT_FALSE(opened.contains("refused")) << Str(opened, "refused");
    EXPECT_TRUE(*base::Base64StdDecode(Str(opened, "data_b64")) == data);

    json::object from_client =
        client.Call({{"op", "seal_chunks"}, {"data_b64", base::Base64StdEncode(data)}});
    const std::string body = Str(from_client, "body");
    EXPECT_EQ(body.size(), ChunkedLength(size));
    auto back = DecryptChunks(key, body);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == data);
  }
  const std::string three = *EncryptChunks(key, std::string(2 * kChunkDataSize + 1, 'x'));
  const size_t second = three.find('\n') + 1;
  const std::string dropped = three.substr(0, second) + three.substr(three.find('\n', second) + 1);
  EXPECT_EQ(Str(client.Call({{"op", "open_chunks"}, {"body", dropped}}), "refused"),
            "chunk 1 out of order (index 2)");
  const std::string cut = three.substr(0, three.find('\n', second) + 1);
  EXPECT_EQ(Str(client.Call({{"op", "open_chunks"}, {"body", cut}}), "refused"),
            "cut off before the last chunk");
}

TEST(WebCryptoClient, EachSideRefusesAPeerWithoutThePairingSecret) {
  VELNOR_REQUIRE_PROGRAM("node");
  WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  Manager m(kConfig);

  // A client with the wrong secret, or naming another node, is refused by the node.
  Config wrong = kConfig;
  wrong.pairing_secret = "guess";
  EXPECT_TRUE(
      base::Is(AcceptPairing(m, client.Call(OpenRequest("b", wrong))).error(), kErrProofInvalid));
  Config other_node = kConfig;
  other_node.node_id = "another-node";
  EXPECT_TRUE(base::Is(AcceptPairing(m, client.Call(OpenRequest("b", other_node))).error(),
                       kErrProofInvalid));
  EXPECT_EQ(m.SessionCount(), 0u);

  // A node answering without the secret is refused by the client.
  json::object open = client.Call(OpenRequest("b"));
  Manager impostor(Config{.enabled = true, .node_id = kConfig.node_id, .pairing_secret = "x"});
  json::object forged = open;
  forged["proof"] = BuildOpenProof("x", Str(open, "node_id"), Str(open, "client_eph_pk"),
                                   Str(open, "client_nonce"));
  auto reply = AcceptPairing(impostor, forged);
  ASSERT_TRUE(reply);
  json::object accept = *reply;
  accept["op"] = "accept";
  EXPECT_EQ(client.Call(accept)["ok"], false);
}

}  // namespace
}  // namespace velnor::e2ee
