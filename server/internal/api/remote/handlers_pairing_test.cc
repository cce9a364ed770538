/*
 * Posts pairing requests straight into a router, with no socket, under a clock that moves only
 * when a test moves it. Client builds the browser's side of an attempt, the fixture sends it as a
 * remote caller, and the manager shared by the routes and the tests shows which sessions were
 * opened. The limiter admits attempts 3 s apart, so Attempt advances the clock before it posts
 * while Post leaves it alone; a test that uses Post must reckon with a 429. The limiter is also
 * tested by itself, with times passed in.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>

#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/net/router.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/remote/remote_routes.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The fixture's manager and Client::Open both default to these two, so an unchanged request is
// valid and a test spoils one part of it at a time.
const std::string kNode = "node-1";
const std::string kSecret = "pairing-secret";

struct PairingReply {
  int status = 0;
  std::string body;
  net::Headers headers;
  // Without an "error" text the whole body comes back, so a failed comparison prints what the
  // route really sent.
  std::string Error() const {
    auto obj = base::json::ParseObject(body);
    if (!obj) return "not json: " + body;
    auto* e = obj->if_contains("error");
    return e && e->is_string() ? std::string(e->as_string()) : body;
  }
};

// A client's side of one pairing attempt, built with the node's own primitives.
struct Client {
  // The private half is kept so that a test can derive the session key as a browser would.
  e2ee::ECDHKeypair pair;
  std::string nonce = "client-nonce-1";
  explicit Client() : pair(std::move(e2ee::GenerateECDHKeypair().value())) {}

  // The proof is built from the node id and secret passed in. A request for "node-2" therefore
  // carries a proof that matches its own fields and is refused for the node id alone. The client
  // id is not part of the proof.
  json::object Open(std::string client_id, std::string node_id = kNode,
                    std::string secret = kSecret) const {
    return {{"client_id", client_id},
            {"node_id", node_id},
            {"client_eph_pk", pair.public_key},
            {"client_nonce", nonce},
            {"proof", e2ee::BuildOpenProof(secret, node_id, pair.public_key, nonce)}};
  }
};

class PairingTest : public ::testing::Test {
 protected:
  explicit PairingTest(e2ee::Config cfg = {.enabled = true,
                                           .node_id = kNode,
                                           .pairing_secret = kSecret})
      : manager_(cfg, [this] { return now_; }) {
    options_.e2ee = &manager_;
    options_.clock = [this] { return now_; };
    Reroute();
  }
  // The routes built anew from options_.
  void Reroute() {
    auto routes = std::make_unique<APIRoutes>(options_);
    // The old router is replaced first, while the routes its handlers are bound to still exist;
    // only then are the old routes dropped.
    router_ = routes->Router();
    routes_ = std::move(routes);
  }

  PairingReply Post(std::string body) {
    auto req = net::Request::Make("POST", "/api/e2ee/open", {}, std::move(body));
    EXPECT_TRUE(req.has_value());
    req->set_remote_addr("203.0.113.7:4000");  // a relayed stranger: the route is open
    net::Response resp;
    router_->Serve(*req, resp);
    return {resp.status(), resp.body(), resp.headers()};
  }
  // One attempt at a time the limiter admits.
  PairingReply Attempt(std::string body) {
    // 3 s is exactly the limiter's spacing: the wait is then zero, and zero is admitted.
    now_ = now_.Add(3s);
    return Post(std::move(body));
  }

  // Declared before manager_, whose clock reads it, so it is set before the manager is
  // constructed.
  base::Time now_ = base::Time::FromUnix(1'800'000'000);
  e2ee::Manager manager_;
  APIOptions options_;
  std::unique_ptr<APIRoutes> routes_;
  std::unique_ptr<net::Router> router_;
};

TEST_F(PairingTest, PairsAndBothSidesHoldTheSameKey) {
  Client c;
  json::object open = c.Open("browser-1");
  // Surrounding blanks are trimmed before the proof is checked.
  open["client_id"] = "  browser-1\t";
  open["client_nonce"] = " " + c.nonce + " ";
  PairingReply r = Attempt(base::json::Write(open));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  auto reply = base::json::ParseObject(r.body);
  ASSERT_TRUE(reply.has_value());
  std::vector<std::string> keys;
  for (const auto& kv : *reply) keys.emplace_back(kv.key());
  // The names are compared as a sequence, so the order of the reply's keys is held as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"node_eph_pk", "ok", "server_nonce", "server_proof"}));
  EXPECT_EQ(reply->at("ok"), true);
  const std::string node_pk(reply->at("node_eph_pk").as_string());
  const std::string server_nonce(reply->at("server_nonce").as_string());
  // The key is the base64 of a 65-byte uncompressed point: 22 groups of four characters make 88.
  EXPECT_EQ(node_pk.size(), 88u);
  EXPECT_EQ(server_nonce.size(), 24u);
  EXPECT_EQ(
      reply->at("server_proof").as_string(),
      e2ee::BuildAcceptProof(kSecret, kNode, c.pair.public_key, node_pk, c.nonce, server_nonce));

  auto node_key = e2ee::DecodePublicKey(node_pk);
  ASSERT_TRUE(node_key.has_value());
  // The browser combines its private key with the node's public key, the node the reverse; both
  // must reach the same session key.
  auto key = e2ee::DeriveKey(kSecret, kNode, c.pair.public_key, node_pk, c.pair.private_key,
                             c.nonce, server_nonce, *node_key);
  ASSERT_TRUE(key.has_value());
  // Found under the trimmed id, not under the one with blanks that was sent.
  auto session = manager_.SessionForClient("browser-1");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->key, *key);

  // Pairing again replaces the session: proofs under the first key fail.
  Client again;
  // The nonce is the same as before but the key pair is new, and the replay check takes both, so
  // this is no replay.
  ASSERT_EQ(Attempt(base::json::Write(again.Open("browser-1"))).status, 200);
  EXPECT_EQ(manager_.SessionCount(), 1u);
  const std::string ts = now_.Format();
  // The timestamp is the current time, so the refusal comes from the replaced key and not from an
  // old request.
  auto old = manager_.CheckRequestProof(
      {.client_id = "browser-1",
       .method = "GET",
       .path = "/api/x",
       .timestamp = ts,
       .proof = e2ee::BuildRequestProof(*key, "GET", "/api/x", ts, "browser-1")});
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().Message(), "e2ee_proof_invalid");
}

TEST_F(PairingTest, RefusesBadRequests) {
  Client c;
  json::object bad_point = c.Open("b");
  // A valid base64 text of 65 bytes that is not a point of the curve, with a matching proof.
  const std::string off_curve = base::Base64StdEncode(std::string("\x04") + std::string(64, 'A'));
  // The handler decodes the key only after the proof has passed, so without a proof rebuilt over
  // this key the case would end in a 403.
  bad_point["client_eph_pk"] = off_curve;
  bad_point["proof"] = e2ee::BuildOpenProof(kSecret, kNode, off_curve, c.nonce);
  json::object blank_nonce = c.Open("b");
  blank_nonce["client_nonce"] = "   ";
  json::object wrong_proof = c.Open("b");
  wrong_proof["proof"] = e2ee::BuildOpenProof("other-secret", kNode, c.pair.public_key, c.nonce);
  const std::string required =
      "client_id, node_id, client_eph_pk, client_nonce and proof are required";
  // The cases follow the handler's checks: decoding, required values, node, proof and last the
  // key. "null" decodes to an empty record, so it is told about missing values, not a bad payload.
  // The large body is 1,048,576 filler bytes plus 16 of JSON, just over the limit.
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"array", "[1]", 400, "invalid e2ee open payload"},
      {"cut", R"({"client_id":"b")", 400, "invalid e2ee open payload"},
      {"empty", "", 400, "invalid e2ee open payload"},
      {"wrong type", R"({"client_id":5})", 400, "invalid e2ee open payload"},
      {"over 1 MiB", R"({"client_id":")" + std::string(1 << 20, 'x') + "\"}", 400,
       "invalid e2ee open payload"},
      {"null", "null", 400, required},
      {"missing", R"({"client_id":"b"})", 400, required},
      {"blank", base::json::Write(blank_nonce), 400, required},
      {"other node", base::json::Write(c.Open("b", "node-2")), 403, "e2ee_proof_invalid"},
      {"wrong proof", base::json::Write(wrong_proof), 403, "e2ee_proof_invalid"},
      {"not a point", base::json::Write(bad_point), 400, "invalid client_eph_pk"},
  };
  for (const Case& tc : cases) {
    // Refused requests use up a turn too; with Post, the second case would already get a 429.
    PairingReply r = Attempt(tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.Error(), tc.error) << tc.name;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << tc.name;
  }
  EXPECT_EQ(manager_.SessionCount(), 0u);
  // Only the first value of the body counts.
  EXPECT_EQ(Attempt(base::json::Write(c.Open("b")) + " trailing").status, 200);
}

TEST_F(PairingTest, SpacesAttemptsAndCountsFailuresToo) {
  Client c;
  EXPECT_EQ(Post("[1]").status, 400);  // the first attempt is admitted at once, and counts
  now_ = now_.Add(1s);
  PairingReply r = Post(base::json::Write(c.Open("b")));
  // Admitted at 0 s, the next turn is at 3 s; at 1 s that leaves 2.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.Get("Retry-After"), "2");
  EXPECT_EQ(r.body, "{\"error\":\"e2ee_rate_limited\",\"retry_after\":2}\n");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  // A refusal does not move the next admission: 3 s after the first, bound included.
  now_ = now_.Add(2s);
  // This body was refused with a 429 before; the limiter comes ahead of the replay check, so it
  // was not recorded and may be sent again.
  EXPECT_EQ(Post(base::json::Write(c.Open("b"))).status, 200);
  now_ = now_.Add(2999ms);
  // The 1 ms left is rounded up to a whole second. The body is never read.
  EXPECT_EQ(Post("null").headers.Get("Retry-After"), "1");
}

TEST(PairingLimiter, WaitsAndBusyRule) {
  const base::Time t0 = base::Time::FromUnix(1'800'000'000);
  PairingLimiter l;
  EXPECT_TRUE(l.Begin(t0).admitted);
  PairingLimiter::Decision d = l.Begin(t0.Add(800ms));
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.wait, 2200ms);
  // Still counted from the first admission, 3000 - 2900 ms: the refusal in between changed
  // nothing.
  EXPECT_EQ(l.Begin(t0.Add(2900ms)).wait, 100ms);
  // Four attempts still running: the next waits a second even when its turn has come.
  base::Time t = t0;
  // Admissions at 3, 6 and 9 s join the first, and none has finished, so four are in flight.
  for (int i = 1; i < 4; ++i) {
    t = t.Add(3s);
    ASSERT_TRUE(l.Begin(t).admitted);
  }
  t = t.Add(3s);
  d = l.Begin(t);
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.wait, 1s);
  // At 10 s the turn at 12 s is 2 s away, more than the busy wait of 1 s, which only raises
  // shorter waits.
  EXPECT_EQ(l.Begin(t.Add(-2s)).wait, 2s);  // a longer wait stands
  l.Finish();
  // One finished attempt is enough at the same instant, since the refusals neither moved the turn
  // nor counted as running.
  EXPECT_TRUE(l.Begin(t).admitted);
}

class PairingOffTest : public PairingTest {
 protected:
  PairingOffTest() : PairingTest({.enabled = true, .node_id = kNode, .pairing_secret = ""}) {}
};

TEST_F(PairingOffTest, EncryptionOffIsRefusedWithoutTheLimiter) {
  // Five refusals at one instant: the limiter, which admits one attempt per 3 s and answers
  // 429 to the others, was never consulted.
  Client c;
  for (int i = 0; i < 5; ++i) {
    PairingReply r = Post(base::json::Write(c.Open("b")));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "{\"error\":\"e2ee_required\"}\n");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  }
  options_.e2ee = nullptr;
  // The routes are built from options_, so a changed manager needs new ones.
  Reroute();
  EXPECT_EQ(Post("{}").Error(), "e2ee_required");
  EXPECT_EQ(Post("{}").Error(), "e2ee_required");
  // Here the secret is set and the flag alone turns encryption off.
  e2ee::Manager off({.enabled = false, .node_id = kNode, .pairing_secret = kSecret});
  options_.e2ee = &off;
  Reroute();
  EXPECT_EQ(Post("{}").status, 403);
  EXPECT_EQ(Post("{}").status, 403);
}

}  // namespace
}  // namespace velnor::api
