/*
 * Runs the client functions against an HTTP server in the same process that gives fixed replies.
 * SetUp starts it and then stores a real local token for its address, so a call reads the token,
 * sends the request and turns the reply into a value or an error text just as in normal use. The
 * handlers record what arrived under a mutex, and the tests take the same mutex before they read
 * it. The relay binding test also uses the server as the relay itself.
 */
#include "cli/internal/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include "lib/base/files.h"
#include "lib/base/strings.h"
#include "lib/net/router.h"
#include "lib/net/server.h"
#include "server/app/local_cli_token.h"

namespace velnor::cli {
namespace {

// A stand-in for the service's routes, recording what the command line sent.
class CLIClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("velnor-cli");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    // No variables are passed, so OpenBrowser sees no graphical session and prints the address
    // instead of starting a browser.
    env_.emplace(dir_->path(), dir_->path());
    // Records the token and query even of a request it refuses. The lock ends with the call, which
    // lets a handler lock mu_ again afterwards; the mutex is not recursive.
    auto check = [this](net::Request& req, net::Response& resp) {
      std::lock_guard lock(mu_);
      seen_token_ = req.headers().Get(kLocalCLITokenHeader);
      seen_query_ = req.raw_query();
      if (seen_token_ != token_) {
        resp.Text(401, R"({"error": "local token required"})");
        return false;
      }
      return true;
    };
    // The handler keeps its own copy of check, because the local one is gone when requests arrive.
    router_.Post("/api/dirs", [=, this](net::Request& req, net::Response& resp) {
      if (!check(req, resp)) return;
      auto body = req.ReadAll();
      {
        std::lock_guard lock(mu_);
        seen_body_ = body.value_or("");
      }
      // The quotes make only the exact path /bad match. The blanks around the error text show that
      // the client trims it.
      if (seen_body_.find("\"/bad\"") != std::string::npos) {
        resp.Text(400, R"({"error": "  path must be absolute "})");
        return;
      }
      // The blank root_path makes the client fall back to the path it sent, and the extra key must
      // not disturb parsing.
      resp.Text(200, R"({"id": "r1", "root_path": "", "other": 1})");
    });
    router_.Delete("/api/dirs", [=](net::Request& req, net::Response& resp) {
      if (!check(req, resp)) return;
      // A refusal without a body leaves the client only the status line to show.
      if (req.Query("path") == "/gone") {
        resp.SetStatus(404);
        return;
      }
      // A JSON body without "error" has to be shown whole.
      if (req.Query("path") == "/json") {
        resp.Text(409, R"({"message": "no error key"})");
        return;
      }
      resp.SetStatus(204);
    });
    router_.Get("/api/relay/status", [=](net::Request& req, net::Response& resp) {
      if (!check(req, resp)) return;
      // The parameters are out of order on purpose, so that sorting by name is visible in the
      // result.
      resp.Text(200, R"({"relay_bound": true, "node_url": "https://relay.test/n/x?b=2&a=1"})");
    });
    // Answers with the reply that the test put in bind_reply_.
    router_.Post("/api/relay/bind/start", [=, this](net::Request& req, net::Response& resp) {
      if (!check(req, resp)) return;
      std::lock_guard lock(mu_);
      ++bind_calls_;
      // An empty text in bind_reply_ stands for a reply with no body at all.
      if (bind_reply_.second.empty()) {
        resp.SetStatus(bind_reply_.first);
      } else {
        resp.Text(bind_reply_.first, bind_reply_.second);
      }
    });
    // Open without a token, unlike the other routes.
    router_.Get("/health", [](net::Request&, net::Response& resp) { resp.Text(200, "ok"); });
    // Port 0 lets the system pick a free port; the real address is known only once the server
    // listens.
    auto s = net::HttpServer::Listen("127.0.0.1:0");
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start(router_.AsHandler()));
    addr_ = server_->Addr();
    // Comes last because the token belongs to the address. Until then token_ is empty, so no test
    // request may be sent earlier.
    auto token = app::EnsureLocalCLIToken(*env_, addr_, false);
    ASSERT_TRUE(token);
    token_ = *token;
  }
  // Closes the server before the members go away: mu_ is destroyed before server_, and a handler
  // may still need it.
  void TearDown() override { server_->Close(); }

  std::optional<base::TempDir> dir_;
  std::optional<config::Environment> env_;
  net::Router router_;
  std::unique_ptr<net::HttpServer> server_;
  std::string addr_, token_;
  // Guards the recorded request, the prepared reply and the call count below.
  std::mutex mu_;
  std::string seen_token_, seen_query_, seen_body_;
  // Status and body of the next replies of the bind route.
  std::pair<int, std::string> bind_reply_;
  int bind_calls_ = 0;
};

TEST_F(CLIClientTest, AddSendsTokenAndPath) {
  auto dir = AddManagedDir(*env_, addr_, false, "/work/my project");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(dir->id, "r1");
  EXPECT_EQ(dir->root_path, "/work/my project");  // a blank root_path is the path sent
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_token_, token_);
  EXPECT_EQ(seen_body_, R"({"path":"/work/my project"})");
}

TEST_F(CLIClientTest, FailureTexts) {
  auto add = AddManagedDir(*env_, addr_, false, "/bad");
  ASSERT_FALSE(add);
  // An add failure puts the reason on a line of its own, a remove failure on the same line.
  EXPECT_EQ(add.error().Message(), "failed to add managed directory:\npath must be absolute");

  auto gone = RemoveManagedDir(*env_, addr_, false, "/gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "failed to remove managed directory: 404 Not Found");

  auto json = RemoveManagedDir(*env_, addr_, false, "/json");
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().Message(),
            R"(failed to remove managed directory: {"message": "no error key"})");

  // A token replaced by another start is refused by the service with its own text.
  ASSERT_TRUE(app::EnsureLocalCLIToken(*env_, addr_, false));
  // The client reads the new token from the state directory, while the server still compares with
  // the old one in token_.
  auto refused = AddManagedDir(*env_, addr_, false, "/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to add managed directory:\nlocal token required");
}

TEST_F(CLIClientTest, RemoveEncodesThePathAsAQueryValue) {
  ASSERT_TRUE(RemoveManagedDir(*env_, addr_, false, "/a b&c=d"));
  std::lock_guard lock(mu_);
  // The slash, blank, "&" and "=" become %2F, +, %26 and %3D, so the server sees a single
  // parameter.
  EXPECT_EQ(seen_query_, "path=%2Fa+b%26c%3Dd");
  EXPECT_EQ(seen_token_, token_);
}

TEST_F(CLIClientTest, NoTokenNoRequest) {
  // A state directory that does not exist holds no token.
  config::Environment empty(dir_->path() + "/none", dir_->path());
  auto r = AddManagedDir(empty, addr_, false, "/x");
  ASSERT_FALSE(r);
  // The text carries no hint about starting a service, because one does answer at this address.
  EXPECT_EQ(r.error().Message(), "local CLI token not found for " + addr_);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(seen_body_.empty());
}

TEST_F(CLIClientTest, OpenTargetGoesThroughTheBoundRelay) {
  auto status = FetchRelayStatus(*env_, addr_, false);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->relay_bound);
  // Without a graphical session the address is printed.
  std::string out_path = dir_->path() + "/out.txt";
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  ASSERT_TRUE(OpenTarget(*env_, out, addr_, false, "r 1"));
  std::fclose(out);
  // Sorted by name, with the added root last and its blank written as "+".
  EXPECT_EQ(base::ReadFile(out_path).value_or(""),
            "open https://relay.test/n/x?a=1&b=2&root=r+1 in a browser\n");
  EXPECT_EQ(LocalOpenURL("127.0.0.1:7331", false, "r1"), "http://127.0.0.1:7331?root=r1");
  // An empty host becomes localhost, tls selects https, and a blank root adds no query.
  EXPECT_EQ(LocalOpenURL(":7331", true, ""), "https://localhost:7331");
}

// What the bind print says for each answer of the service: the node's relay address, the
// relay's bind page with the pending code, or why neither can be shown. RELAY stands for a
// relay that answers (this test's server).
TEST_F(CLIClientTest, RelayBindTarget) {
  // One reply of the bind route and what the print makes of it. With both out and err empty, only
  // a failure is expected.
  struct Case {
    std::string name;
    int status;
    std::string reply, root_id;
    std::string out, err;  // the printed lines, or the failure's text (its start with a "…")
  };
  const std::string relay = "http://" + addr_;
  Case cases[] = {
      {"bound, root replaces the node address's own", 200,
       R"({"relay_bound":true,"pending_code":"","node_url":"https://relay.test/n/x/?root=old&b=2"})",
       "r 1", "Relay already bound:\nhttps://relay.test/n/x/?b=2&root=r+1\n", ""},
      {"bound, no root", 200, R"({"relay_bound":true,"node_url":"https://relay.test/n/x/"})", "",
       "Relay already bound:\nhttps://relay.test/n/x/\n", ""},
      {"pending", 200,
       R"({"relay_bound":false,"pending_code":" pc_1 ","node_name":" my host ",)"
       R"("relay_base_url":" RELAY/ "})",
       "r&1",
       "Open this URL in a browser to bind relay:\n"
       "RELAY/bind?code=pc_1&node_name=my+host&root=r%261\n",
       ""},
      {"pending, blank node name", 200,
       R"({"pending_code":"pc_1","node_name":"  ","relay_base_url":"RELAY/r"})", "",
       "Open this URL in a browser to bind relay:\nRELAY/r/bind?code=pc_1\n", ""},
      // Nothing listens on port 9 here.
      {"pending, relay down", 200,
       R"({"pending_code":"pc_1","relay_base_url":"http://127.0.0.1:9/r"})", "", "",
       "the relay at http://127.0.0.1:9/r cannot be reached: …"},
      {"bound without a node address and no code", 200,
       R"({"relay_bound":true,"node_url":" ","relay_base_url":"https://relay.test"})", "", "",
       "relay bind URL unavailable"},
      {"no relay base", 200, R"({"pending_code":"pc_1","relay_base_url":""})", "", "",
       "relay bind URL unavailable\n" + std::string(kNoRelayConfigured)},
      {"no relay base, no code", 200, R"({"relay_base_url":" "})", "", "",
       "relay bind URL unavailable\n" + std::string(kNoRelayConfigured)},
      // The service said yes, but relay integration is switched off.
      {"switched off", 200, R"({"no_relayer":true,"relay_base_url":"https://relay.test"})", "", "",
       "relay integration is disabled"},
      {"refused with a body", 503, R"(  {"error":"relay manager not started"} )", "", "",
       R"(failed to start relay binding: {"error":"relay manager not started"})"},
      {"refused without a body", 500, "", "", "",
       "failed to start relay binding: 500 Internal Server Error"},
      {"not JSON", 200, "<html>", "", "", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's port differs from run to run, so its address is filled in here, in the reply
    // and in the expected output alike.
    c.reply = base::ReplaceAll(c.reply, "RELAY", relay);
    c.out = base::ReplaceAll(c.out, "RELAY", relay);
    {
      std::lock_guard lock(mu_);
      bind_reply_ = {c.status, c.reply};
      // Reset for each case, so that the count at the end belongs to this case alone.
      bind_calls_ = 0;
    }
    const std::string out_path = dir_->path() + "/bind.txt";
    std::FILE* out = std::fopen(out_path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    base::Status st = PrintRelayBindTarget(*env_, out, addr_, false, c.root_id);
    std::fclose(out);
    // Checked for failures too, which must print nothing. The "?" keeps an unreadable file from
    // passing as empty output.
    EXPECT_EQ(base::ReadFile(out_path).value_or("?"), c.out);
    // The error text comes from the JSON parser, so only the failure itself is checked.
    if (c.name == "not JSON") {
      EXPECT_FALSE(st);
    } else if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else if (c.err.ends_with("…")) {
      ASSERT_FALSE(st);
      // The "…" takes three bytes in UTF-8; without them the rest is the expected start of the
      // text.
      EXPECT_TRUE(st.error().Message().starts_with(c.err.substr(0, c.err.size() - 3)))
          << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
    }
    std::lock_guard lock(mu_);
    // Each case sends exactly one bind request, whether it succeeds or not. The reachability check
    // also arrives at this server, but on another path, so it does not count.
    EXPECT_EQ(bind_calls_, 1);
    EXPECT_EQ(seen_token_, token_);
  }
}

TEST_F(CLIClientTest, WaitForServer) {
  EXPECT_TRUE(WaitForServer(addr_, false, std::chrono::milliseconds(2000)));
  // Nothing is expected to listen on port 1, so the wait uses up its limit, which the message
  // repeats as "300ms".
  auto r = WaitForServer("127.0.0.1:1", false, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "server did not become ready on 127.0.0.1:1 within 300ms");
}

}  // namespace
}  // namespace velnor::cli
