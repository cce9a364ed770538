// The binding's end states, partial confirmations and the Quillet texts, against a relay whose
// replies the test scripts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "server/internal/relay/manager.h"
#include "server/internal/relay/testing/scripted_relay.h"
#include "testing/testutil/eventually.h"

namespace velnor::relay {
namespace {

using testing::ScriptedAnswer;
using testing::ScriptedRelay;

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.emplace(*base::TempDir::Create("relay-binding-")); }
  std::unique_ptr<RelayManager> Make(bool no_relayer = false) {
    auto m = RelayManager::New(ManagerOptions{.state_dir = tmp_->path(),
                                              .listen_addr = "127.0.0.1:1",
                                              .no_relayer = no_relayer,
                                              .env_relay_base_url = relay_.base_url()});
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return std::move(*m);
  }
  static ScriptedAnswer Reply(boost::json::object o) { return {200, base::json::Write(o)}; }
  // The polls the relay has seen for one pending code.
  int PollsOf(const std::string& code) {
    const std::string query = "code=" + code;
    int n = 0;
    for (const std::string& q : relay_.poll_queries()) {
      n += q == query || q.starts_with(query + "&") ? 1 : 0;
    }
    return n;
  }

  ScriptedRelay relay_;
  std::optional<base::TempDir> tmp_;
};

// A final reply ends the binding: the code goes, the word stays as the last error, and the next
// request makes a new code. The same for the relay binding and the Quillet one.
TEST_F(BindingTest, FinalRepliesEndTheBinding) {
  for (const char* word : {"expired", "claimed", "revoked"}) {
    for (bool quillet : {false, true}) {
      SCOPED_TRACE(std::string(word) + (quillet ? " quillet" : " relay"));
      relay_.SetPolls({Reply({{"status", word}})});
      auto m = Make();
      ASSERT_TRUE(m->Start(base::Background()));
      if (quillet) {
        const std::string first = m->StartQuilletBinding()->pending_code;
        ASSERT_TRUE(first.starts_with("pc_")) << first;
        // Once ended, asking again makes a new code; the word stays until that binding ends.
        std::optional<QuilletStatus> again;
        ASSERT_TRUE(testutil::Eventually([&] {
          auto q = m->StartQuilletBinding();
          if (q && q->pending_code != first) again = *q;
          return again.has_value();
        }));
        EXPECT_TRUE(again->pending_code.starts_with("pc_"));
        EXPECT_EQ(again->last_error, word);
        EXPECT_FALSE(again->bound);
      } else {
        const std::string first = m->StartBinding()->pending_code;
        ASSERT_TRUE(first.starts_with("pc_")) << first;
        ASSERT_TRUE(testutil::Eventually([&] { return m->GetStatus().last_error == word; }));
        // Counted by code: a poll of the manager before this one may still reach the relay.
        EXPECT_EQ(PollsOf(first), 1);
        Status s = m->GetStatus();
        EXPECT_EQ(s.pending_code, "");
        EXPECT_NE(base::json::Write(ToJson(s)).find(std::string("\"last_error\":\"") + word),
                  std::string::npos);
        const std::string second = m->StartBinding()->pending_code;
        EXPECT_TRUE(second.starts_with("pc_"));
        EXPECT_NE(second, first);
      }
      EXPECT_FALSE(m->GetStatus().bound);
    }
  }
}

// "confirmed" without an endpoint cannot be saved: its error shows, the code stays and the
// polls go on until a full confirmation binds the node.
TEST_F(BindingTest, AConfirmationWithoutEndpointFailsAndPollingGoesOn) {
  relay_.SetPolls({Reply({{"status", "confirmed"}, {"device_token", "dt_1"}, {"node_id", "n1"}}),
                   Reply({{"status", " confirmed "},
                          {"device_token", " dt_1 "},
                          {"node_id", "n1"},
                          {"node_name", "box"},
                          {"endpoint", "ws://" + relay_.addr() + "/tunnel"}})});
  auto m = Make();
  ASSERT_TRUE(m->Start(base::Background()));
  const std::string code = m->StartBinding()->pending_code;
  ASSERT_TRUE(testutil::Eventually([&] {
    return m->GetStatus().last_error == "relay credentials require device_token and endpoint";
  }));
  EXPECT_EQ(m->GetStatus().pending_code, code);
  EXPECT_FALSE(m->GetStatus().bound);
  // Bound once saved; the binding's end clears the error just after.
  ASSERT_TRUE(testutil::Eventually([&] {
    Status now = m->GetStatus();
    return now.bound && now.last_error.empty();
  }));
  Status s = m->GetStatus();
  EXPECT_EQ(s.pending_code, "");
  EXPECT_EQ(s.node_id, "n1");
  EXPECT_EQ(s.node_url, relay_.base_url() + "/n/n1/");
  EXPECT_EQ(m->service().store().Load()->relay.device_token, "dt_1");
  std::vector<std::string> queries = relay_.poll_queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0], "code=" + code);
  EXPECT_EQ(queries[1], queries[0]);
}

// The Quillet binding works with integration off, polls with its purpose, refuses a
// confirmation without a token and keeps only the token of the one that has it.
TEST_F(BindingTest, QuilletBindingWithIntegrationOff) {
  auto m = Make(/*no_relayer=*/true);
  EXPECT_EQ(m->StartQuilletBinding().error().Message(), "relay manager not started");
  relay_.SetPolls({Reply({{"status", "confirmed"}}), Reply({{"status", "confirmed"},
                                                            {"quillet_token", " qt_1 "},
                                                            {"device_token", "ignored"},
                                                            {"endpoint", "ws://ignored/"}})});
  ASSERT_TRUE(m->Start(base::Background()));
  auto q = m->StartQuilletBinding();
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_FALSE(q->bound);
  EXPECT_TRUE(q->pending_code.starts_with("pc_"));
  EXPECT_EQ(q->pending_code.size(), 27u);
  EXPECT_EQ(q->relay_base_url, relay_.base_url());
  EXPECT_EQ(q->topup_url, relay_.base_url());
  ASSERT_TRUE(testutil::Eventually(
      [&] { return m->StartQuilletBinding()->last_error == "quillet credentials require token"; }));
  EXPECT_EQ(m->StartQuilletBinding()->pending_code, q->pending_code);
  ASSERT_TRUE(testutil::Eventually([&] {
    auto now = m->StartQuilletBinding();
    return now->bound && now->last_error.empty();
  }));
  QuilletStatus done = *m->StartQuilletBinding();
  EXPECT_EQ(base::json::Write(ToJson(done)), R"({"bound":true,"relay_base_url":")" +
                                                 relay_.base_url() + R"(","topup_url":")" +
                                                 relay_.base_url() + R"("})");
  auto creds = m->service().store().Load();
  EXPECT_EQ(creds->quillet.token, "qt_1");
  EXPECT_EQ(creds->relay.device_token, "");
  EXPECT_EQ(relay_.poll_queries()[0], "code=" + q->pending_code + "&purpose=quillet");
  Status s = m->GetStatus();
  EXPECT_TRUE(s.quillet_bound);
  EXPECT_FALSE(s.bound);
}

// The account call: the device token wins over a Quillet token, and each kind of reply gives
// the object or its own text.
TEST_F(BindingTest, QuilletUserInfoTexts) {
  auto m = Make();
  EXPECT_EQ(m->QuilletUserInfo(base::Background(), "").error().Message(),
            "quillet credentials unavailable");
  ASSERT_TRUE(m->service().store().SaveQuillet("qt_9"));
  relay_.SetUserinfo({200, R"({"balance":3})"});
  auto info = m->QuilletUserInfo(base::Background(), " apply ");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(relay_.userinfo_auth(), "Bearer qt_9");
  EXPECT_EQ(relay_.userinfo_query(), "purpose=apply");

  Credentials c;
  c.relay = {.device_token = "dt_9", .node_id = "n9", .endpoint = "ws://" + relay_.addr() + "/t"};
  c.quillet.token = "qt_9";
  ASSERT_TRUE(m->service().store().Save(c));
  struct Case {
    ScriptedAnswer answer;
    std::string error;  // "" when the object comes back
  } cases[] = {
      {{200, R"({"balance":3})"}, ""},
      {{200, "[1]"}, "quillet userinfo returned invalid payload"},
      {{200, "null"}, "quillet userinfo returned empty payload"},
      {{200, ""}, "quillet userinfo returned empty payload"},
      {{401, R"({"error":" token gone "})"}, " token gone "},
      {{403, R"({"error":"  ","message":"try later"})"}, "try later"},
      {{502, ""}, "quillet userinfo failed: 502 Bad Gateway"},
      {{500, "not json"}, "quillet userinfo failed: 500 Internal Server Error"},
      {{500, R"({"error":7})"}, "quillet userinfo failed: 500 Internal Server Error"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.answer.status) + " " + k.answer.body);
    relay_.SetUserinfo(k.answer);
    auto got = m->QuilletUserInfo(base::Background(), "");
    EXPECT_EQ(relay_.userinfo_auth(), "Bearer dt_9");
    if (k.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->at("balance").as_int64(), 3);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), k.error);
    }
  }
  EXPECT_EQ(relay_.userinfo_query(), "");
}

}  // namespace
}  // namespace velnor::relay
