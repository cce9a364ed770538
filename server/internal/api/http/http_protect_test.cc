/*
 * Drives the API's encryption protection through a router, in memory for most tests and over a
 * real socket for the checks made on a request's head. The fixture runs a manager on a clock that
 * the test sets, opens one client session when encryption is on, and registers small handlers
 * behind Wrap, several of which record what reached them. A test signs a request with the
 * session's key, sends it, and compares the status, the error text and the decrypted reply. The
 * shared call counter shows whether a refused request got as far as a handler. The last two tests
 * call the command-line allow-list and the remote-access warning as plain functions, without the
 * fixture.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>

#include "lib/base/json.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"
#include "server/internal/api/http/protection.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"

namespace velnor::api {
namespace {

using namespace std::chrono_literals;

// The session's key, used to open the session, to sign requests and to decrypt replies. Tests of a
// wrong key use other strings of 32 bytes, so that only the content differs and not the length.
const std::string kProtectKey(32, 'k');
const std::string kClient = "browser-1";
const std::string kToken = "cli-token-123";

// Holds copies, because the Response in Do ends with that call. Tests on a raw socket also build
// one by hand with only a body, to read its error through Error.
struct ProtectReply {
  int status = 0;
  std::string body;
  net::Headers headers;
};

// A protection over a manager whose clock the test moves, with protected test routes.
class ProtectTest : public ::testing::Test {
 protected:
  // With enabled false the manager still exists but has encryption off, and no session is opened.
  // The clock reads now_ at each call, so assigning now_ moves the manager's time.
  explicit ProtectTest(bool enabled = true)
      : manager_(e2ee::Config{.enabled = enabled, .node_id = "node", .pairing_secret = "secret"},
                 [this] { return now_; }) {
    // Replaces the empty protection that the member started with. This has to come before the
    // routes below, whose handlers are wrapped by it.
    protection_ = Protection({.e2ee = &manager_, .local_cli_token = kToken});
    if (enabled) {
      EXPECT_TRUE(manager_.OpenSessionForClient(kClient, kProtectKey).has_value());
    }
    auto echo = [this](net::Request& req, net::Response& resp) {
      // Counted before the body is read, so a request whose body turns out too large still counts
      // as one that reached the handler.
      ++calls_;
      auto body = req.ReadAll();
      // This error is written inside the wrapped handler, so on an encrypted request it leaves
      // encrypted like any other reply of the handler.
      if (!body) return RespondError(resp, 400, body.error());
      seen_body_ = *body;
      seen_length_ = req.content_length().value_or(0);
      resp.SetHeader("Cache-Control", "no-store");
      // Keys out of order and characters that the reply escapes.
      RespondJSON(
          resp, 200,
          boost::json::object{{"z", 1}, {"a", "<&>"}, {"body", *body}, {"path", req.path()}});
    };
    // The 16 bytes bound what the handler reads, which is the decrypted text: 17 bytes of
    // plaintext fail, while a longer envelope around a short text passes.
    router_.Post("/api/tasks", protection_.Wrap(echo), net::RouteOptions{.max_body_bytes = 16});
    router_.Get("/api/tasks", protection_.Wrap(echo));
    router_.Get("/api/x", protection_.Wrap(echo));
    // Writes a body under a status that allows none, to show that the text is dropped and nothing
    // is sealed in its place.
    router_.Delete("/api/none", protection_.Wrap([this](net::Request&, net::Response& r) {
      ++calls_;
      r.SetStatus(204);
      r.Write("dropped");
    }));
    router_.Get("/api/empty",
                protection_.Wrap([this](net::Request&, net::Response&) { ++calls_; }));
    router_.Get("/api/missing", protection_.Wrap([](net::Request&, net::Response& r) {
      RespondError(r, 404, ErrInvalidRequest("session not found"));
    }));
    router_.Get("/api/text",
                protection_.Wrap([](net::Request&, net::Response& r) { r.Text(200, "not json"); }));
    // A reply streamed in pieces (a long text read as the body goes out): the echo's JSON, cut
    // anywhere, or a producer that fails halfway or makes fewer bytes than it declared.
    router_.Get("/api/streamed", protection_.Wrap([](net::Request& req, net::Response& r) {
      // The raw string keeps each escape as six literal characters, and the keys are out of order,
      // so a test can tell a reply that was written again from one passed through.
      const std::string json = R"({"z":1,"a":"\u003c\u0026\u003e","path":")" + req.path() + "\"}";
      const std::string fault = req.Query("fault");
      r.SetHeader("Content-Type", "application/json");
      // For "short" the declared length is one more than the producer will ever write; otherwise
      // the two agree.
      r.StreamBody(json.size() + (fault == "short" ? 1 : 0),
                   [json, fault](const net::Response::BodySink& sink) -> base::Status {
                     for (size_t at = 0; at < json.size(); at += 5) {
                       // Fails on the second round, so the first 5 bytes have already gone to the
                       // sink when the error comes.
                       if (fault == "fail" && at > 0) {
                         return base::Unexpected(base::NewError("read log: ends early"));
                       }
                       VELNOR_RETURN_IF_ERROR(sink(std::string_view(json).substr(at, 5)));
                     }
                     return {};
                   });
    }));
  }

  // Serves the request in memory, straight through the router. No server is involved, so the
  // admission test does not run here; ProtectServedTest covers it. The peer address decides
  // whether the request counts as local, and the default is loopback.
  ProtectReply Do(std::string_view method, std::string_view target, net::Headers headers = {},
                  std::string body = {}, std::string peer = "127.0.0.1:5000") {
    auto req = net::Request::Make(method, target, std::move(headers), std::move(body));
    EXPECT_TRUE(req.has_value());
    req->set_remote_addr(peer);
    net::Response resp;
    router_.Serve(*req, resp);
    return {resp.status(), resp.body(), resp.headers()};
  }

  // The encryption headers of a client that proves the request at ts.
  net::Headers Signed(std::string_view method, std::string_view proof_path, base::Time ts,
                      const std::string& key = kProtectKey) {
    // Formatted once, because the header and the proof must carry the very same text; the proof is
    // computed over the text and not over the time.
    std::string ts_text = ts.Format();
    return {{"X-Velnor-E2EE", "1"},
            {"X-Velnor-Client-ID", kClient},
            {"X-Velnor-TS", ts_text},
            {"X-Velnor-Proof", e2ee::BuildRequestProof(key, method, proof_path, ts_text, kClient)}};
  }

  // Signed at a time of its own: the manager refuses a proof it accepted before.
  net::Headers Fresh(std::string_view method, std::string_view proof_path) {
    // Each call goes one millisecond further back: the first signs at now_ minus 1 ms, the second
    // at minus 2 ms. The proof covers the timestamp, so two calls for the same method and path
    // still give different proofs, and the few milliseconds stay well within the 300 s window.
    return Signed(method, proof_path, now_.Add(-std::chrono::milliseconds(++fresh_)));
  }

  // Falls back to text that a failed comparison can show: a marked copy of a body that does not
  // parse, or the whole body when it has no error string. A result equal to the body therefore
  // means that no error was found.
  static std::string Error(const ProtectReply& r) {
    auto obj = base::json::ParseObject(r.body);
    if (!obj) return "not json: " + r.body;
    auto* e = obj->if_contains("error");
    return e && e->is_string() ? std::string(e->as_string()) : r.body;
  }

  // Opens a sealed reply with the session's key. A failure is recorded and gives an empty string,
  // so the test goes on without reading a value that is not there.
  std::string Decrypt(const ProtectReply& r) {
    auto envelope = e2ee::DecodeEnvelope(r.body);
    EXPECT_TRUE(envelope.has_value()) << r.body;
    if (!envelope) return "";
    auto plain = e2ee::DecryptBytes(kProtectKey, *envelope);
    EXPECT_TRUE(plain.has_value());
    return plain.value_or("");
  }

  // The order of these members matters: the manager's clock reads now_, so now_ comes first, and
  // protection_ is given the manager's address, so it comes after the manager and is destroyed
  // before it.
  base::Time now_ = base::Time::FromUnix(1'800'000'000);
  e2ee::Manager manager_;
  Protection protection_{{}};
  net::Router router_;
  int calls_ = 0;
  // How many milliseconds Fresh has gone back so far; it only grows, which keeps the timestamps
  // distinct within a test.
  int fresh_ = 0;
  std::string seen_body_;
  uint64_t seen_length_ = 0;
};

class ProtectOffTest : public ProtectTest {
 protected:
  ProtectOffTest() : ProtectTest(false) {}
};

TEST_F(ProtectOffTest, LoopbackPeersPassPlainAndRemotePeersAreRefused) {
  // Loopback is more than one address: the whole 127 block, the IPv6 form, and an IPv4 loopback
  // address mapped into IPv6 count alike.
  for (std::string peer : {"127.0.0.1:5000", "127.8.9.1:1", "[::1]:5000", "[::ffff:127.0.0.1]:9"}) {
    ProtectReply r = Do("POST", "/api/tasks", {}, "hello", peer);
    EXPECT_EQ(r.status, 200) << peer;
    EXPECT_FALSE(r.headers.Has("X-Velnor-E2EE"));
    // Without encryption the reply is the handler's own text: z stays ahead of a and the closing
    // newline is kept. A sealed reply has its keys sorted instead.
    EXPECT_EQ(
        r.body,
        "{\"z\":1,\"a\":\"\\u003c\\u0026\\u003e\",\"body\":\"hello\",\"path\":\"/api/tasks\"}\n");
  }
  // One call for each of the four peers. The same number is expected after the refusals below,
  // which shows that none of them reached the handler.
  EXPECT_EQ(calls_, 4);
  struct Case {
    std::string name, peer;
    net::Headers headers;
  } refused[] = {
      {"network peer", "10.0.0.2:5000", {}},
      {"v6 network peer", "[2001:db8::1]:5000", {}},
      {"not an address", "localhost:5000", {}},
      // The command-line token admits loopback peers only.
      {"token from afar", "10.0.0.2:5000", {{"X-Velnor-Local-CLI-Token", kToken}}},
      // A request through the relay tunnel reaches the socket from loopback.
      {"relayed", "127.0.0.1:5000", {{"X-Velnor-Relayed", "1"}}},
      {"relayed with the token",
       "127.0.0.1:5000",
       {{"X-Velnor-Relayed", "1"}, {"X-Velnor-Local-CLI-Token", kToken}}},
  };
  for (const Case& c : refused) {
    ProtectReply r = Do("GET", "/api/tasks", c.headers, "", c.peer);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, "{\"error\":\"end-to-end encryption required for remote access\"}\n")
        << c.name;
  }
  EXPECT_EQ(calls_, 4);

  // The open handlers that check proofs themselves refuse the same way.
  auto remote = net::Request::Make("GET", "/api/file");
  remote->set_remote_addr("10.0.0.2:1");
  net::Response refused_resp;
  // True means that the refusal has been written and the calling handler must stop; false leaves
  // the response alone.
  EXPECT_TRUE(protection_.RefuseRemoteWithoutEncryption(*remote, refused_resp));
  EXPECT_EQ(refused_resp.status(), 403);

  // Without any manager encryption is off too.
  protection_ = Protection({.local_cli_token = kToken});
  EXPECT_EQ(Do("GET", "/api/tasks").status, 200);
  EXPECT_EQ(Do("GET", "/api/tasks", {}, "", "192.168.1.9:1").status, 403);
}

TEST_F(ProtectTest, LocalCommandLineTokenOnLoopbackSkipsEncryption) {
  // The blanks around the token show that the header's value is trimmed before it is compared.
  net::Headers token{{"X-Velnor-Local-CLI-Token", " " + kToken + " "}};
  ProtectReply r = Do("GET", "/api/tasks", token);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.Has("X-Velnor-E2EE"));
  EXPECT_TRUE(r.body.starts_with("{\"z\":1")) << r.body;

  // With encryption on, a token that does not admit the request is no refusal in itself. The
  // request goes on to the encryption checks and fails there for want of their headers, so the
  // error differs from the 403 text used when encryption is off.
  EXPECT_EQ(Error(Do("GET", "/api/tasks", token, "", "10.0.0.2:1")), "e2ee_required");
  // Through the relay tunnel the socket's peer is loopback, and the request is still remote.
  net::Headers relayed = token;
  relayed.Set("X-Velnor-Relayed", "1");
  EXPECT_EQ(Error(Do("GET", "/api/tasks", relayed)), "e2ee_required");
  auto remote = net::Request::Make("GET", "/api/file");
  remote->set_remote_addr("10.0.0.2:1");
  net::Response untouched;
  // The peer is remote, but encryption is on, so this check lets the request through and the open
  // handler has to verify the proof itself.
  EXPECT_FALSE(protection_.RefuseRemoteWithoutEncryption(*remote, untouched));
  EXPECT_EQ(Error(Do("GET", "/api/tasks", {{"X-Velnor-Local-CLI-Token", "wrong"}})),
            "e2ee_required");
  // A route off the allow-list goes through the encryption checks.
  EXPECT_EQ(Error(Do("GET", "/api/x", token)), "e2ee_required");
  // A configured token made only of blanks counts as no token, so it admits nobody and the request
  // falls to the encryption checks.
  protection_ = Protection({.e2ee = &manager_, .local_cli_token = "  "});
  EXPECT_EQ(Error(Do("GET", "/api/tasks", {{"X-Velnor-Local-CLI-Token", ""}})), "e2ee_required");
  // Only the first request of this test, with the right token on loopback and a listed route, ran
  // a handler.
  EXPECT_EQ(calls_, 1);
}

TEST_F(ProtectTest, SessionAndProofRefusals) {
  base::Time ts = now_;
  // A complete and valid set of headers. Most cases below change one header of it and the rest
  // sign with one input altered, so each error has a single cause.
  net::Headers good = Signed("GET", "/api/tasks", ts);
  auto without = [&](std::string_view name) {
    net::Headers h = good;
    h.Del(name);
    return h;
  };
  auto with = [&](std::string_view name, std::string_view value) {
    net::Headers h = good;
    h.Set(name, value);
    return h;
  };
  // The malformed timestamp has a blank where the T belongs. It is also far from now_, so its
  // error shows that the format is judged before the age.
  struct Case {
    std::string name;
    net::Headers headers;
    std::string error;
  } cases[] = {
      {"no e2ee header", without("X-Velnor-E2EE"), "e2ee_required"},
      {"blank e2ee header", with("X-Velnor-E2EE", "  "), "e2ee_required"},
      {"no client id", without("X-Velnor-Client-ID"), "client_id required"},
      {"unknown client", with("X-Velnor-Client-ID", "other"), "e2ee_session_missing"},
      {"no timestamp", without("X-Velnor-TS"), "e2ee_proof_required"},
      {"no proof", without("X-Velnor-Proof"), "e2ee_proof_required"},
      {"timestamp with a blank", with("X-Velnor-TS", "2025-01-02 03:04:05"), "invalid_e2ee_ts"},
      {"301 s old", Signed("GET", "/api/tasks", now_.Add(-301s)), "e2ee_proof_expired"},
      {"301 s ahead", Signed("GET", "/api/tasks", now_.Add(301s)), "e2ee_proof_expired"},
      {"other key", Signed("GET", "/api/tasks", ts, std::string(32, 'x')), "e2ee_proof_invalid"},
      {"other method", Signed("POST", "/api/tasks", ts), "e2ee_proof_invalid"},
      {"other path", Signed("GET", "/api/x", ts), "e2ee_proof_invalid"},
  };
  for (const Case& c : cases) {
    ProtectReply r = Do("GET", "/api/tasks", c.headers);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(Error(r), c.error) << c.name;
    // Refusals go out in the clear: a client without a working session could not open a sealed
    // one.
    EXPECT_FALSE(r.headers.Has("X-Velnor-E2EE")) << c.name;
  }
  EXPECT_EQ(calls_, 0);

  // Both bounds of the window pass.
  EXPECT_EQ(Do("GET", "/api/tasks", Signed("GET", "/api/tasks", now_.Add(-300s))).status, 200);
  // With 300 s accepted and 301 s refused above, the limit is inclusive on both sides. The two
  // requests carry different timestamps, so the second is not taken for a repeat of the first.
  EXPECT_EQ(Do("GET", "/api/tasks", Signed("GET", "/api/tasks", now_.Add(300s))).status, 200);

  // A session idle for more than a day is gone.
  now_ = now_.Add(25h);
  // Fresh signs against the moved clock, so the proofs are recent and only the session is old. The
  // first request finds it idle too long and drops it, which is why the second finds no session at
  // all.
  EXPECT_EQ(Error(Do("GET", "/api/tasks", Fresh("GET", "/api/tasks"))), "e2ee_session_expired");
  EXPECT_EQ(Error(Do("GET", "/api/tasks", Fresh("GET", "/api/tasks"))), "e2ee_session_missing");
}

// Served for real: the refusals that a request's head decides go out before its body is read,
// so a client that declares a large body and stalls is answered at once and holds nothing.
class ProtectServedTest : public ProtectTest {
 protected:
  explicit ProtectServedTest(bool enabled = true) : ProtectTest(enabled) {
    // Port 0 lets the system choose a free port. The idle limit of an hour keeps a timeout from
    // ending a stalled body during the test, so a prompt answer can only come from the check of
    // the head.
    auto s = net::HttpServer::Listen(
        "127.0.0.1:0", net::ServerOptions{.body_idle_timeout = std::chrono::hours(1)});
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    // The router already has its routes from the base constructor. Its own admission test is
    // handed to the protection's, so that both judge a request by its head.
    EXPECT_TRUE(server_->Start(router_.AsHandler(), nullptr,
                               protection_.AdmissionTest({}, router_.RouteAdmissionTest())));
  }
  // Sends the head of a POST that declares a body within every limit, and a little of it.
  std::string StalledPost(const std::string& path, const net::Headers& headers,
                          const std::string& host = "127.0.0.1") {
    net::testing::RawConn c(server_->Port());
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 16\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // Sends 8 of the 16 declared bytes and then nothing more, so a server that waited for the body
    // would not answer.
    c.Send(req + "\r\n{\"nonce\"");
    std::string resp = c.ReadResponse();
    // After the refusal the server closes the connection, as it will not read the 8 bytes still
    // owed.
    EXPECT_TRUE(c.PeerClosed()) << path;
    return resp;
  }
  // Belongs to the derived class, so the server is destroyed before the base's router and
  // protection, which its handlers use.
  std::unique_ptr<net::HttpServer> server_;
};

class ProtectServedOffTest : public ProtectServedTest {
 protected:
  ProtectServedOffTest() : ProtectServedTest(false) {}
};

TEST_F(ProtectServedTest, HeadRefusalsComeBeforeTheBody) {
  // One proof serves several cases and the accepted request at the end. If a refusal on the head
  // spent it, that last request would be turned away as a repeat.
  net::Headers signed_post = Fresh("POST", "/api/tasks");
  auto with = [&](std::string_view name, std::string_view value) {
    net::Headers h = signed_post;
    h.Set(name, value);
    return h;
  };
  auto without = [&](std::string_view name) {
    net::Headers h = signed_post;
    h.Del(name);
    return h;
  };
  // The foreign host and origin cases carry a valid proof, so their 403 is due to the host or
  // origin alone. The test router has no upload route, so the upload's different error depends on
  // the path as the protection knows it.
  struct Case {
    std::string name, path;
    net::Headers headers;
    std::string host;
    int status;
    std::string error;
  } cases[] = {
      {"no encryption headers", "/api/tasks", {}, "127.0.0.1", 401, "e2ee_required"},
      {"unknown client", "/api/tasks", with("X-Velnor-Client-ID", "x"), "127.0.0.1", 401,
       "e2ee_session_missing"},
      {"no proof", "/api/tasks", without("X-Velnor-Proof"), "127.0.0.1", 401,
       "e2ee_proof_required"},
      // Unknown and open routes alike: only the pairing endpoint takes bodies from strangers.
      {"unknown route", "/api/nothing", {}, "127.0.0.1", 401, "e2ee_required"},
      {"upload", "/api/upload", {}, "127.0.0.1", 401, "e2ee_proof_required"},
      {"foreign host", "/api/tasks", signed_post, "evil.example", 403, "host not allowed"},
      {"foreign origin", "/api/tasks", with("Origin", "https://evil.example"), "127.0.0.1", 403,
       "origin not allowed"},
  };
  for (const Case& c : cases) {
    std::string resp = StalledPost(c.path, c.headers, c.host);
    EXPECT_EQ(net::testing::StatusOf(resp), c.status) << c.name << ": " << resp;
    // Error looks only at the body, so the status and headers are left as placeholders.
    EXPECT_EQ(Error({0, net::testing::BodyOf(resp), {}}), c.error) << c.name;
  }
  EXPECT_EQ(calls_, 0);
  // A proven request passes the head's checks without spending its proof, and the body
  // arrives decrypted.
  auto envelope = e2ee::EncryptBytes(kProtectKey, "{\"t\":2}");
  net::testing::RawConn c(server_->Port());
  std::string body = e2ee::EncodeEnvelope(*envelope);
  // The envelope's field names alone take more than 16 bytes, so the head check must not hold the
  // declared length to the route's limit, which applies to the 7 bytes inside.
  std::string req = "POST /api/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : signed_post) req += k + ": " + v + "\r\n";
  c.Send(req + "\r\n" + body);
  std::string resp = c.ReadResponse();
  EXPECT_EQ(net::testing::StatusOf(resp), 200) << resp;
  EXPECT_EQ(seen_body_, "{\"t\":2}");
}

TEST_F(ProtectServedOffTest, RelayedBodiesAreRefusedBeforeTheBody) {
  // The socket's peer is loopback, so the relay header is what makes this request remote, and with
  // encryption off a remote request gets 403.
  std::string resp = StalledPost("/api/tasks", {{"X-Velnor-Relayed", "1"}});
  EXPECT_EQ(net::testing::StatusOf(resp), 403) << resp;
  EXPECT_EQ(Error({0, net::testing::BodyOf(resp), {}}),
            "end-to-end encryption required for remote access");
  EXPECT_EQ(calls_, 0);
}

TEST_F(ProtectTest, ProofCoversTheEscapedPathAndTheRawQuery) {
  EXPECT_EQ(Do("GET", "/api/x?a=1&b=%20", Fresh("GET", "/api/x?a=1&b=%20")).status, 200);
  // Both paths decode to the same query, but the proof is over the text as sent, where %20 and a
  // blank differ.
  EXPECT_EQ(Error(Do("GET", "/api/x?a=1&b=%20", Fresh("GET", "/api/x?a=1&b= "))),
            "e2ee_proof_invalid");
  EXPECT_EQ(Do("GET", "/api/x", Fresh("GET", "/api/x")).status, 200);
  // A request without a query is proved without a question mark; signing with a bare one at the
  // end gives another text.
  EXPECT_EQ(Error(Do("GET", "/api/x", Fresh("GET", "/api/x?"))), "e2ee_proof_invalid");

  // Checks the proved path without a router. Escapes stay as sent even where they are not needed,
  // as in %7E, and %2F is not turned into a slash, which would name another path.
  struct Case {
    std::string target, proof_path;
  } paths[] = {
      {"/api/x", "/api/x"},         {"/api/a%20b?q=%2F", "/api/a%20b?q=%2F"},
      {"/api/a%2Fb", "/api/a%2Fb"}, {"/api/%7Euser", "/api/%7Euser"},
      {"/api/a\"b", "/api/a%22b"},  // not a valid escaping as sent: the canonical one
  };
  for (const Case& c : paths) {
    auto req = net::Request::Make("GET", c.target);
    ASSERT_TRUE(req.has_value()) << c.target;
    EXPECT_EQ(RequestProofPath(*req), c.proof_path);
  }
}

TEST_F(ProtectTest, BodiesArriveDecryptedAndRepliesLeaveEncrypted) {
  auto envelope = e2ee::EncryptBytes(kProtectKey, "{\"t\":1}");
  ASSERT_TRUE(envelope.has_value());
  ProtectReply r =
      Do("POST", "/api/tasks", Fresh("POST", "/api/tasks"), e2ee::EncodeEnvelope(*envelope));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(seen_body_, "{\"t\":1}");
  // The length of the plaintext and not of the envelope: the handler sees a request as if it had
  // been sent unencrypted.
  EXPECT_EQ(seen_length_, 7u);
  EXPECT_EQ(r.headers.Get("X-Velnor-E2EE"), "1");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // Headers set by the handler survive the sealing.
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  ASSERT_TRUE(r.body.ends_with("}\n"));
  // Written again: keys sorted, escapes kept.
  EXPECT_EQ(Decrypt(r),
            "{\"a\":\"\\u003c\\u0026\\u003e\",\"body\":\"{\\\"t\\\":1}\",\"path\":\"/api/"
            "tasks\",\"z\":1}");

  // The envelope may be larger than the route's limit; the plaintext may not.
  auto big = e2ee::EncryptBytes(kProtectKey, std::string(17, 'p'));
  // 17 bytes are one over the limit. The handler's own read fails, so the 400 comes from inside
  // the protection and is sealed.
  r = Do("POST", "/api/tasks", Fresh("POST", "/api/tasks"), e2ee::EncodeEnvelope(*big));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Decrypt(r), "{\"error\":\"http: request body too large\"}");

  // An envelope beyond the server's 32 MiB default is still read whole.
  auto huge = e2ee::EncryptBytes(kProtectKey, std::string(25 << 20, 'h'));
  std::string huge_body = e2ee::EncodeEnvelope(*huge);
  // Guards the case itself: if the encoding became more compact, 25 MiB of plaintext might no
  // longer pass the 32 MiB mark, and the test would prove nothing.
  ASSERT_GT(huge_body.size(), 32u << 20);
  r = Do("POST", "/api/tasks", Fresh("POST", "/api/tasks"), std::move(huge_body));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Decrypt(r), "{\"error\":\"http: request body too large\"}");

  // Well formed but sealed with another key. It separates a body that is no envelope, "invalid
  // protected payload", from one that cannot be decrypted, "e2ee_proof_invalid".
  auto other = e2ee::EncryptBytes(std::string(32, 'o'), "{}");
  struct Case {
    std::string name, body, error;
  } bad[] = {
      {"not json", "nonce=1", "invalid protected payload"},
      {"not an object", "[1]", "invalid protected payload"},
      {"other key", e2ee::EncodeEnvelope(*other), "e2ee_proof_invalid"},
      {"short nonce", "{\"nonce\":\"AAAA\",\"ciphertext\":\"AAAA\"}", "e2ee_proof_invalid"},
  };
  // The oversized bodies above did reach the handler and were counted, so the count is compared
  // with its value here and not with a fixed number.
  int before = calls_;
  for (const Case& c : bad) {
    r = Do("POST", "/api/tasks", Fresh("POST", "/api/tasks"), c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(Error(r), c.error) << c.name;
    EXPECT_FALSE(r.headers.Has("X-Velnor-E2EE"));
  }
  EXPECT_EQ(calls_, before);

  // No body: nothing to decrypt. A GET's body is passed on as it came.
  r = Do("POST", "/api/tasks", Fresh("POST", "/api/tasks"), "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen_body_, "");
  r = Do("GET", "/api/tasks", Fresh("GET", "/api/tasks"), "raw");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen_body_, "raw");
}

TEST_F(ProtectTest, RepliesWithoutBodiesErrorsAndNonJSON) {
  ProtectReply none = Do("DELETE", "/api/none", Fresh("DELETE", "/api/none"));
  EXPECT_EQ(none.status, 204);
  // With no body there is nothing to seal, so the marking header stays away too; a client must not
  // try to decrypt such a reply.
  EXPECT_EQ(none.body, "");
  EXPECT_FALSE(none.headers.Has("X-Velnor-E2EE"));

  ProtectReply empty = Do("GET", "/api/empty", Fresh("GET", "/api/empty"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_FALSE(empty.headers.Has("X-Velnor-E2EE"));

  ProtectReply missing = Do("GET", "/api/missing", Fresh("GET", "/api/missing"));
  // The status stays readable outside the encryption; only the body is sealed.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.Get("X-Velnor-E2EE"), "1");
  EXPECT_EQ(Decrypt(missing), "{\"error\":\"session not found\"}");

  ProtectReply text = Do("GET", "/api/text", Fresh("GET", "/api/text"));
  // Only JSON can be sealed. The handler's 200 is replaced by a plain error, so its text does not
  // leave unencrypted.
  EXPECT_EQ(text.status, 503);
  EXPECT_FALSE(text.headers.Has("X-Velnor-E2EE"));
  EXPECT_FALSE(Error(text).empty());
  EXPECT_NE(Error(text), text.body) << "a JSON error object";
}

// A streamed reply is sealed as one written whole would be; one that cannot be made whole is
// refused in the clear.
TEST_F(ProtectTest, StreamedRepliesAreSealedWhole) {
  ProtectReply r = Do("GET", "/api/streamed", Fresh("GET", "/api/streamed"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("X-Velnor-E2EE"), "1");
  // The pieces are joined before sealing, so the cuts inside escapes leave no trace and the keys
  // come out sorted as for a reply written whole.
  EXPECT_EQ(Decrypt(r), R"({"a":"\u003c\u0026\u003e","path":"/api/streamed","z":1})");
  // "fail" stops after its first 5 bytes with an error of its own; "short" ends without an error
  // but one byte below its declared length, which must be noticed as well.
  for (const auto& [fault, error] : std::vector<std::pair<std::string, std::string>>{
           {"fail", "read log: ends early"}, {"short", "reply shorter than its declared length"}}) {
    const std::string target = "/api/streamed?fault=" + fault;
    r = Do("GET", target, Fresh("GET", target));
    // The status could still change from 200 to 503 because nothing is sent until the whole reply
    // has been collected.
    EXPECT_EQ(r.status, 503) << fault;
    EXPECT_FALSE(r.headers.Has("X-Velnor-E2EE")) << fault;
    EXPECT_EQ(Error(r), error) << fault;
  }
}

TEST(LocalCLIPath, AllowList) {
  // Method and path count together: the task list passes for GET and POST but not for PUT. An id
  // may not be empty, a trailing slash makes another path, and an action under an id is admitted
  // by its name, so next passes and approve-plan does not.
  struct Case {
    std::string method, path;
    bool allowed;
  } cases[] = {
      {"POST", "/api/sessions/abc/messages", true},
      {"POST", "/api/sessions/abc/messages/", false},
      {"POST", "/api/sessions//messages", false},
      {"GET", "/api/sessions/abc/messages", false},
      {"GET", "/api/task-groups", true},
      {"POST", "/api/task-groups/g1/publish", true},
      {"POST", "/api/task-groups/g1/approve-plan", false},
      {"PATCH", "/api/task-groups/g1/context", false},
      {"DELETE", "/api/task-groups/g1", false},
      {"GET", "/api/agents", true},
      {"GET", "/api/task-templates", true},
      {"GET", "/api/relay/status", true},
      {"POST", "/api/relay/bind/start", true},
      {"GET", "/api/tasks", true},
      {"POST", "/api/tasks", true},
      {"PUT", "/api/tasks", false},
      {"GET", "/api/tasks/t1", true},
      {"PATCH", "/api/tasks/t1", true},
      {"DELETE", "/api/tasks/t1", true},
      {"POST", "/api/tasks/t1/next", true},
      {"POST", "/api/tasks/t1/approve-plan", false},
      {"DELETE", "/api/tasks/", false},
      {"POST", "/api/dirs", true},
      {"DELETE", "/api/dirs", true},
      {"GET", "/api/dirs", false},
      {"GET", "/api/sessions", false},
      {"GET", "/api/file", false},
  };
  for (const Case& c : cases) {
    auto req = net::Request::Make(c.method, c.path);
    ASSERT_TRUE(req.has_value());
    // Judges the method and path alone; the token and the peer are checked elsewhere, as the
    // loopback token test shows.
    EXPECT_EQ(IsLocalCLIPath(*req), c.allowed) << c.method << " " << c.path;
  }
}

TEST(RemoteWithoutEncryption, WarnsOnlyBeyondLoopback) {
  EXPECT_EQ(RemoteWithoutEncryptionWarning("127.0.0.1:7331", false), std::nullopt);
  EXPECT_EQ(RemoteWithoutEncryptionWarning("localhost:7331", false), std::nullopt);
  EXPECT_EQ(RemoteWithoutEncryptionWarning("[::1]:7331", false), std::nullopt);
  EXPECT_EQ(RemoteWithoutEncryptionWarning(":9000", true), std::nullopt);
  // An empty host and the two wildcard addresses listen on all interfaces, so they are reachable
  // from other machines just as a network address is.
  for (std::string addr : {":9000", "0.0.0.0:9000", "[::]:9000", "192.168.1.5:80"}) {
    auto w = RemoteWithoutEncryptionWarning(addr, false);
    ASSERT_TRUE(w.has_value()) << addr;
    // The text has to name the address in question and the flag that turns encryption on.
    EXPECT_NE(w->find(addr), std::string::npos);
    EXPECT_NE(w->find("-e2ee"), std::string::npos);
  }
}

}  // namespace
}  // namespace velnor::api
