/*
 * Runs both ends of a pairing inside a test: a Node child plays the browser, and the functions
 * here play the node around a real Manager. Start must succeed before the first Call, because Call
 * uses the child's pipes without checking for them. Each Call writes one JSON line and waits for
 * one line back, so requests and answers stay paired by order alone. Pair sends the open request
 * through Call, hands the answer to AcceptPairing, and sends the resulting reply back as the
 * accept request.
 */
#include "server/internal/e2ee/testing/webcrypto_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "lib/base/context.h"
#include "lib/base/json.h"
#include "server/internal/e2ee/crypto.h"
#include "testing/testutil/source_dir.h"

namespace velnor::e2ee::testing {

namespace json = boost::json;

bool WebCryptoClient::Start() {
  platform::ProcessOptions opts;
  opts.argv = {"node",
               testutil::SourceDir() + "/server/internal/e2ee/testdata/webcrypto_client.mjs"};
  opts.stdin_io = platform::Stdio::Pipe();
  opts.stdout_io = platform::Stdio::Pipe();
  // The script's error output goes straight to the test's own, since stdout is reserved for
  // answers and a stray line there would be taken for one.
  opts.stderr_io = platform::Stdio::Inherit();
  auto p = platform::Process::Start(std::move(opts));
  if (!p) {
    ADD_FAILURE() << p.error().Message();
    return false;
  }
  proc_ = std::move(*p);
  // guard_ is declared after proc_, so it is destroyed first, while the process it points to still
  // exists.
  guard_ = std::make_unique<testutil::ChildGuard>(proc_.get());
  return true;
}

json::object WebCryptoClient::Call(const json::object& req) {
  // The newline ends the request; the child reads by line and would otherwise keep waiting.
  if (auto st = proc_->Stdin().WriteAll(base::json::Write(req) + "\n"); !st) {
    ADD_FAILURE() << st.error().Message();
    return {};
  }
  // Bounds the wait, so that a child that hangs fails the test after a minute instead of stalling
  // the run.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto line = reader_.Next(ctx, proc_->Stdout());
  // Two cases end here: the read failed or timed out, or it succeeded without yielding a line.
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

std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

base::Result<json::object> AcceptPairing(Manager& m, const json::object& req) {
  // An empty object from a failed Call reads as node_id "" and is refused here, unless the
  // manager's own id is empty.
  if (Str(req, "node_id") != m.NodeID()) return base::Unexpected(kErrProofInvalid);
  const std::string expected = BuildOpenProof(m.PairingSecret(), Str(req, "node_id"),
                                              Str(req, "client_eph_pk"), Str(req, "client_nonce"));
  if (!VerifyProof(expected, Str(req, "proof"))) return base::Unexpected(kErrProofInvalid);
  // Reached only once the proof has been verified, so a request with a wrong proof does not touch
  // the manager's pairing state.
  VELNOR_RETURN_IF_ERROR(m.AcceptPairing(Str(req, "client_eph_pk"), Str(req, "client_nonce")));
  VELNOR_ASSIGN_OR_RETURN(ECDHKeypair node, GenerateECDHKeypair());
  VELNOR_ASSIGN_OR_RETURN(PublicKey client_key, DecodePublicKey(Str(req, "client_eph_pk")));
  const std::string server_nonce = NewServerNonce();
  VELNOR_ASSIGN_OR_RETURN(
      std::string key,
      DeriveKey(m.PairingSecret(), Str(req, "node_id"), Str(req, "client_eph_pk"), node.public_key,
                node.private_key, Str(req, "client_nonce"), server_nonce, client_key));
  // The session is opened under the derived key before the reply exists; the client can derive its
  // side only after it has node_eph_pk and server_nonce from that reply.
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

json::object OpenRequest(const std::string& client_id, const Config& cfg) {
  return {{"op", "open"},
          {"pairing_secret", cfg.pairing_secret},
          {"node_id", cfg.node_id},
          {"client_id", client_id}};
}

bool Pair(WebCryptoClient& client, Manager& m, const std::string& client_id) {
  Config cfg{.enabled = true, .node_id = m.NodeID(), .pairing_secret = m.PairingSecret()};
  auto reply = AcceptPairing(m, client.Call(OpenRequest(client_id, cfg)));
  if (!reply) {
    ADD_FAILURE() << reply.error().Message();
    return false;
  }
  json::object accept = *reply;
  accept["op"] = "accept";
  // Indexing an absent member gives null, which is not equal to true, so an empty answer from a
  // failed Call counts as a refusal.
  bool ok = client.Call(accept)["ok"] == true;
  EXPECT_TRUE(ok) << "the client refused the node's accept proof";
  return ok;
}

}  // namespace velnor::e2ee::testing
