#include "server/internal/relay/tips.h"

#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "server/internal/relay/testing/scripted_relay.h"

namespace velnor::relay {
namespace {

// What the relay answers decides the list: 204 and 404 empty it without an error, 500 keeps
// the last good list and records the status and at most 1024 bytes of the body.
TEST(RelayTips, AnswersOfTheRelay) {
  testing::ScriptedRelay relay;
  auto tmp = base::TempDir::Create("relay-tips-");
  ASSERT_TRUE(tmp.has_value());
  auto m = RelayManager::New(ManagerOptions{.state_dir = tmp->path(),
                                            .listen_addr = "127.0.0.1:1",
                                            .env_relay_base_url = relay.base_url()});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  RelayTipsService tips(m->get());
  const std::string list = R"([{"id":"a","title":"A"},{"id":"b","title":"B"}])";
  const std::string long_body = "  " + std::string(1022, 'x') + "yyyy";

  struct Step {
    testing::ScriptedAnswer answer;
    std::vector<std::string> ids;
    std::string error;
  } steps[] = {
      {{200, list}, {"a", "b"}, ""},
      {{500, " boom \n"}, {"a", "b"}, "relay tips failed: 500 Internal Server Error boom"},
      {{204, ""}, {}, ""},
      {{200, list}, {"a", "b"}, ""},
      {{404, "no tips here"}, {}, ""},
      {{200, list}, {"a", "b"}, ""},
      {{500, long_body},
       {"a", "b"},
       "relay tips failed: 500 Internal Server Error " + std::string(1022, 'x')},
      {{503, ""}, {"a", "b"}, "relay tips failed: 503 Service Unavailable "},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.answer.status) + " " + s.answer.body.substr(0, 20));
    relay.SetTips(s.answer);
    tips.Refresh(base::Background());
    std::vector<std::string> ids;
    for (const Tip& t : tips.Get()) ids.push_back(t.id);
    EXPECT_EQ(ids, s.ids);
    EXPECT_EQ(tips.LastError(), s.error);
  }
  // Unbound so far: no node id was sent. Once bound, the relay's node id goes with the request.
  for (const std::string& q : relay.tips_queries()) EXPECT_EQ(q, "");
  Credentials c;
  c.relay = {.device_token = "dt", .node_id = "node 7", .endpoint = "ws://" + relay.addr() + "/t"};
  ASSERT_TRUE((*m)->service().store().Save(c));
  tips.Refresh(base::Background());
  EXPECT_EQ(relay.tips_queries().back(), "node_id=node+7");
}

}  // namespace
}  // namespace velnor::relay
