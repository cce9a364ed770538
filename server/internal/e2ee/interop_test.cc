// The node's side of pairing, request proofs and envelopes against an independent client on
// Node's WebCrypto (testdata/webcrypto_client.mjs), as the browser application runs them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/platform/lines.h"
#include "lib/platform/lookpath.h"
#include "lib/platform/process.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"
#include "testing/testutil/child.h"

namespace velnor::e2ee {
namespace {

namespace json = boost::json;

// The WebCrypto client as a child speaking one JSON line per request and answer.
class WebCryptoClient {
 public:
  bool Start() {
    platform::ProcessOptions opts;
    opts.argv = {"node", "testdata/webcrypto_client.mjs"};
    opts.stdin_io = platform::Stdio::Pipe();
    opts.stdout_io = platform::Stdio::Pipe();
    opts.stderr_io = platform::Stdio::Inherit();
    auto p = platform::Process::Start(std::move(opts));
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return false;
    }
    proc_ = std::move(*p);
    guard_ = std::make_unique<testutil::ChildGuard>(proc_.get());
    return true;
  }

  json::object Call(const json::object& req) {
    if (auto st = proc_->Stdin().WriteAll(base::json::Write(req) + "\n"); !st) {
      ADD_FAILURE() << st.error().Message();
      return {};
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    auto line = reader_.Next(ctx, proc_->Stdout());
    if (!line || !*line) {
      ADD_FAILURE() << "no answer from the WebCrypto client";
      return {};
    }
    auto obj = base::json::ParseObject(**line);
    if (!obj) {
      ADD_FAILURE() << obj.error().Message();
      return {};
    }
    // "error" is the client's own fault; a refusal of the peer is "refused".
    EXPECT_FALSE(obj->contains("error")) << base::json::Write(*obj);
    return *obj;
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<testutil::ChildGuard> guard_;
  platform::LineReader reader_;
};

bool HaveNode() { return platform::LookPath("node").has_value(); }

std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// What the pairing endpoint does with a client's open request, in its order; the reply body.
base::Result<json::object> AcceptPairing(Manager& m, const json::object& req) {
  if (Str(req, "node_id") != m.NodeID()) return base::Unexpected(kErrProofInvalid);
  const std::string expected = BuildOpenProof(m.PairingSecret(), Str(req, "node_id"),
                                              Str(req, "client_eph_pk"), Str(req, "client_nonce"));
  if (!VerifyProof(expected, Str(req, "proof"))) return base::Unexpected(kErrProofInvalid);
  VELNOR_ASSIGN_OR_RETURN(ECDHKeypair node, GenerateECDHKeypair());
  VELNOR_ASSIGN_OR_RETURN(PublicKey client_key, DecodePublicKey(Str(req, "client_eph_pk")));
  const std::string server_nonce = NewServerNonce();
  VELNOR_ASSIGN_OR_RETURN(
      std::string key,
      DeriveKey(m.PairingSecret(), Str(req, "node_id"), Str(req, "client_eph_pk"), node.public_key,
                node.private_key, Str(req, "client_nonce"), server_nonce, client_key));
  VELNOR_RETURN_IF_ERROR(m.OpenSessionForClient(Str(req, "client_id"), key));
  return json::object{
      {"node_eph_pk", node.public_key},
      {"ok", true},
      {"server_nonce", server_nonce},
      {"server_proof",
       BuildAcceptProof(m.PairingSecret(), Str(req, "node_id"), Str(req, "client_eph_pk"),
                        node.public_key, Str(req, "client_nonce"), server_nonce)},
  };
}

const Config kConfig{
    .enabled = true, .node_id = "7NodeId22chars0000abcd", .pairing_secret = "s3cr3t"};

json::object OpenRequest(const std::string& client_id, const Config& cfg = kConfig) {
  return {{"op", "open"},
          {"pairing_secret", cfg.pairing_secret},
          {"node_id", cfg.node_id},
          {"client_id", client_id}};
}

TEST(WebCryptoClient, AgreesWithTheFixedVectors) {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
  WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  auto abs = base::paths::Abs("testdata/vectors.json");
  ASSERT_TRUE(abs);
  auto r = client.Call({{"op", "vectors"}, {"path", *abs}});
  EXPECT_EQ(r["ok"], true) << base::json::Write(r);
}

TEST(WebCryptoClient, PairsProvesRequestsAndExchangesEnvelopesBothWays) {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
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

TEST(WebCryptoClient, EachSideRefusesAPeerWithoutThePairingSecret) {
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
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
