// The session routes through the whole router (protection included, encryption off, loopback
// peer) over an application context with real roots and session stores.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/net/http_client.h"
#include "lib/net/server.h"
#include "lib/net/testing/testing.h"
#include "lib/sqlite/db.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/api/sessions/internal/session_response.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/fs/registry.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/service.h"
#include "testing/testutil/eventually.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

struct SessionsReply {
  int status = 0;
  std::string body;
  // A body that is not JSON fails the test but gives a null value, so the checks after it can
  // still run.
  json::value Json() const {
    auto v = base::json::Parse(body);
    EXPECT_TRUE(v.has_value()) << body;
    return v ? *v : json::value();
  }
  // Falls back to the whole body when there is no "error" member, so a failed comparison shows
  // what the server really sent.
  std::string Error() const {
    auto v = Json();
    return v.is_object() && v.as_object().contains("error")
               ? std::string(v.as_object().at("error").as_string())
               : body;
  }
};

// Each test gets its own temporary directory, registry, context and router, so sessions made in
// one are not seen by another. Most tests call the router directly through Do; those about
// streaming and threads put the same router behind a real server.
class SessionHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-sessions-http-");
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
    // The temporary path may lead through a symbolic link. Resolving it first lets the log path
    // returned by the API be compared with a string built from base_.
    base_ = *base::paths::EvalSymlinks(tmp_->path());
    ASSERT_TRUE(base::MkdirAll(base_ + "/state"));
    ASSERT_TRUE(base::MkdirAll(base_ + "/home"));
    env_.emplace(base_ + "/state", base_ + "/home");
    dirs_ = std::make_unique<fs::Registry>(base_ + "/state/registry.json", base_ + "/home");
    AppServices s;
    // The context gets a plain pointer; the registry stays owned by the fixture and has to outlive
    // it.
    s.dirs = dirs_.get();
    ctx_ = std::make_unique<AppContext>(*env_, s);
    options_.app = ctx_.get();
    routes_ = std::make_unique<APIRoutes>(options_);
    router_ = routes_->Router();
    AddRoot("proj");
  }

  // The directory's last name serves as the root id in requests, so AddRoot("proj") is reached
  // with root=proj. The "project" location puts the session files under the root's own .velnor
  // directory, where later tests look for them.
  void AddRoot(const std::string& name) {
    std::string dir = base_ + "/" + name;
    ASSERT_TRUE(base::MkdirAll(dir));
    ASSERT_TRUE(dirs_->UpsertWithMetaLocation(dir, "project").status);
  }

  // Gives the same store the handlers use through ctx_, so what a test writes here is what the
  // next request reads.
  session::Manager& Store(const std::string& root = "proj") {
    auto m = ctx_->GetSessionManager(root);
    EXPECT_TRUE(m.has_value());
    return **m;
  }

  std::string Make(const std::string& key, const std::string& parent = "",
                   const std::string& root = "proj") {
    auto s = Store(root).Create(base::Background(),
                                {.key = key, .type = "chat", .parent_session_key = parent});
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return key;
  }

  // Roles alternate from "user", with texts from m1 on: n = 6 gives m1, m3 and m5 to the user and
  // m2, m4 and m6 to the agent. In a new session the seq equals the number in the text.
  void Exchanges(const std::string& key, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Store()
                      .AddExchangeForAgent(base::Background(), key,
                                           {.role = i % 2 ? "agent" : "user",
                                            .content = "m" + std::to_string(i + 1),
                                            .agent = "claude"})
                      .has_value());
    }
  }

  // One message of claude's session of the root "proj".
  void Say(const std::string& key, const std::string& role, std::string content) {
    ASSERT_TRUE(
        Store()
            .AddExchangeForAgent(base::Background(), key,
                                 {.role = role, .content = std::move(content), .agent = "claude"})
            .has_value());
  }

  // Calls the router in this thread, without a socket. The peer address has to be set by hand,
  // since no connection supplies one, and the routes' protection is part of what is run.
  SessionsReply Do(std::string_view method, std::string_view target, std::string body = {}) {
    auto req = net::Request::Make(method, target, {}, std::move(body));
    EXPECT_TRUE(req.has_value());
    req->set_remote_addr("127.0.0.1:5000");
    net::Response resp;
    router_->Serve(*req, resp);
    return {resp.status(), resp.body()};
  }

  // A server of the router with a few handler threads (and the admission given).
  static constexpr size_t kHandlerThreads = 3;
  // Port 0 lets the system choose a free port, which the tests read back with Port(). With at most
  // three handler threads, a few requests that each kept one would be enough to starve the others,
  // which is what the callers look for.
  static std::unique_ptr<net::HttpServer> ServeWithFewThreads(const net::Router& router,
                                                              net::AdmissionTest admit = nullptr) {
    auto server = net::HttpServer::Listen(
        "127.0.0.1:0",
        net::ServerOptions{
            .io_threads = 1, .idle_handler_threads = 0, .max_handler_threads = kHandlerThreads});
    EXPECT_TRUE(server) << server.error().Message();
    if (!server) return nullptr;
    EXPECT_TRUE((*server)->Start(router.AsHandler(), router.NeverBlocksTest(), std::move(admit)));
    return std::move(*server);
  }

  // GET /api/dirs answers, time after time. A handler thread may still be on its way back to the
  // pool after its answer went out (on a busy machine): the request is asked again then.
  static void ExpectTheAPIAnswers(int port) {
    // Ten rounds, each on a new connection, so that one lucky free thread is not taken for an API
    // that keeps answering.
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(testutil::Eventually([&] {
        net::testing::RawConn c(port);
        return c.Send("GET /api/dirs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
               net::testing::StatusOf(c.ReadResponse()) == 200;
      })) << i;
    }
  }

  static std::vector<std::string> Keys(const json::value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.emplace_back(v.at("key").as_string());
    return out;
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // router and routes go before the context, the context before the registry it points to, and the
  // directory with the files last.
  std::optional<base::TempDir> tmp_;
  std::string base_;
  std::optional<config::Environment> env_;
  std::unique_ptr<fs::Registry> dirs_;
  std::unique_ptr<AppContext> ctx_;
  APIOptions options_;
  std::unique_ptr<APIRoutes> routes_;
  std::unique_ptr<net::Router> router_;
};

TEST_F(SessionHandlersTest, ListQueryChecks) {
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // No session is created, so the 400 answers for "k" also show that the query is checked before
  // the session is looked up. The children case without a parent has a bad limit as well and must
  // report the parent, which fixes the order of those two checks. A %20 in a path decodes to a
  // space and counts as an empty key.
  for (const Case& c : std::vector<Case>{
           {"/api/sessions?root=proj&before_time=2026-01-01T00:00:00Z"
            "&after_time=2025-01-01T00:00:00Z",
            400, "before_time and after_time are mutually exclusive"},
           {"/api/sessions?root=proj&limit=0", 400, "limit must be a positive integer"},
           {"/api/sessions?root=proj&limit=-3", 400, "limit must be a positive integer"},
           {"/api/sessions?root=proj&limit=x", 400, "limit must be a positive integer"},
           {"/api/sessions?root=proj&before_time=2026-01-01", 400, "before_time must be RFC3339"},
           {"/api/sessions?root=nope", 503, "root not found"},
           {"/api/sessions?multi_root=1&limit_per_root=0", 400,
            "limit_per_root must be a positive integer"},
           {"/api/sessions/children?root=proj&limit=x", 400, "parent_session_key required"},
           {"/api/sessions/children?root=proj&parent_session_key=p&limit=x", 400,
            "limit must be a positive integer"},
           {"/api/sessions/search?root=proj&q=ab&limit=0", 400, "limit must be a positive integer"},
           {"/api/sessions/k?root=proj&seq=0", 400, "seq must be a positive integer"},
           {"/api/sessions/%20?root=proj", 400, "session key required"},
           {"/api/sessions/nope?root=proj", 404, "session not found"},
           {"/api/sessions/k/toolcalls/%20?root=proj", 400,
            "session key and tool call id required"},
       }) {
    SessionsReply r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    // Only a part of the text has to match, so the handlers may add details around these messages.
    EXPECT_TRUE(r.Error().contains(c.error)) << c.target << " " << r.body;
  }
}

// Root "proj" holds "a" (pinned), "b" and "b1", a child of "b". The new name of "b" is what the
// searches further down match.
TEST_F(SessionHandlersTest, ListsChildrenMultiRootAndSearch) {
  Make("a");
  Make("b");
  Make("b1", "b");
  ASSERT_TRUE(Store().SetPinned(base::Background(), "a", true).has_value());
  ASSERT_TRUE(Store().Rename(base::Background(), "b", "deploy plan").has_value());

  SessionsReply r = Do("GET", "/api/sessions?root=proj&top_level=1&include_children=true&limit=1");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = r.Json();
  // The limit of 1 counts top-level sessions, so the child comes along with its parent and two
  // items are returned. The pinned "a" neither uses up the limit nor shows up among the items.
  EXPECT_EQ(Keys(v.at("items")), (std::vector<std::string>{"b", "b1"}));
  EXPECT_EQ(Keys(v.at("pinned_items")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(v.at("pinned_keys"), json::array{"a"});
  // The count is not the number of items returned, nor that of all sessions: three exist in this
  // root.
  EXPECT_EQ(v.at("total_count"), 2);
  // Pins the number of members of a list item, so one added or dropped by accident is noticed.
  EXPECT_EQ(v.at("items").at(0).as_object().size(), 19u);
  // An open session still carries the member, with null as its value.
  EXPECT_TRUE(v.at("items").at(1).at("closed_at").is_null());

  // The parent key is trimmed before use, and a limit as large as 500 is accepted.
  r = Do("GET", "/api/sessions/children?root=proj&parent_session_key=%20b%20&limit=500");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Keys(r.Json()), (std::vector<std::string>{"b1"}));

  AddRoot("other");
  Make("o1", "", "other");
  // multi_root wins over every other input, a bad limit included.
  r = Do("GET", "/api/sessions?multi_root=yes&limit=abc");
  ASSERT_EQ(r.status, 200) << r.body;
  // Json() returns a temporary, so the parsed value is kept in a variable of its own; the
  // reference to its array would dangle otherwise.
  const json::value multi = r.Json();
  const json::array& groups = multi.at("groups").as_array();
  ASSERT_EQ(groups.size(), 2u);
  // The root whose session was made last comes first. In this form each item, pinned ones
  // included, names its root, as its key alone would not tell where it belongs.
  EXPECT_EQ(groups[0].at("root_id"), "other");
  EXPECT_EQ(groups[0].at("items").at(0).at("root_id"), "other");
  EXPECT_EQ(groups[1].at("total_count"), 2);
  EXPECT_EQ(groups[1].at("pinned_items").at(0).at("root_id"), "proj");

  r = Do("GET", "/api/sessions/search?root=%20proj%20&q=deploy");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value found = r.Json();
  const json::array& items = found.at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("key"), "b");
  EXPECT_EQ(items[0].at("root_id"), "proj");
  // The session has no messages; the match comes from its name.
  EXPECT_EQ(items[0].at("match_type"), "name");
  r = Do("GET", "/api/sessions/search?q=deploy&multi_root=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().at("items").as_array().size(), 1u);

  r = Do("GET", "/api/replying-sessions");
  ASSERT_EQ(r.status, 200);
  // With nothing running the list is an empty array, not null, and the body ends with a newline.
  EXPECT_EQ(r.body, "{\"sessions\":[]}\n");
}

// The lists are written straight into the body: byte for byte what writing the same answers
// built as values gives, for one root (with children, pins and a limit), every root, and a
// session's children.
TEST_F(SessionHandlersTest, ListBodiesEqualTheAnswersWrittenAsValues) {
  Make("a");
  Make("b");
  Make("b1", "b");
  ASSERT_TRUE(Store().SetPinned(base::Background(), "a", true).has_value());
  // The name holds characters that HTML escaping changes and a byte that is not valid UTF-8, the
  // places where two ways of writing JSON would most easily differ.
  ASSERT_TRUE(Store().Rename(base::Background(), "b", "deploy <plan> & \xff").has_value());
  // A command session with a shell takes part too, as the items are built with the configured
  // shells.
  ASSERT_TRUE(Store()
                  .Create(base::Background(), {.key = "c", .type = "command", .shell = "/bin/sh"})
                  .has_value());
  AddRoot("other");
  Make("o1", "", "other");

  const auto shells = ConfiguredShells(ctx_.get());
  // Adds root_id after the other members, and only for the answer over all roots. The position
  // counts, since the bodies are compared as text.
  auto items = [&](const std::vector<session::SessionPtr>& list, const std::string* root_id) {
    json::array out;
    for (const auto& s : list) {
      json::object item = SessionListResponse(s.get(), shells);
      if (root_id != nullptr) item["root_id"] = *root_id;
      out.push_back(std::move(item));
    }
    return out;
  };
  auto keys = [](const std::vector<std::string>& v) {
    json::array out;
    for (const auto& k : v) out.push_back(json::string(k));
    return out;
  };
  usecase::Service svc(ctx_.get());
  const base::Context bg = base::Background();
  struct Case {
    std::string target;
    json::value want;
  };
  std::vector<Case> cases;
  // The first request names no limit, so the 50 given here has to equal the handler's default. The
  // second sets each option in its query.
  for (const auto& [target, in] : std::vector<std::pair<std::string, usecase::ListSessionsInput>>{
           {"/api/sessions?root=proj", {.root_id = "proj", .limit = 50}},
           {"/api/sessions?root=proj&top_level=1&include_children=true&limit=1",
            {.root_id = "proj", .limit = 1, .top_level_only = true, .include_children = true}}}) {
    auto out = svc.ListSessions(bg, in);
    ASSERT_TRUE(out.has_value());
    cases.push_back({target, json::object{{"items", items(out->sessions, nullptr)},
                                          {"pinned_items", items(out->pinned_sessions, nullptr)},
                                          {"pinned_keys", keys(out->pinned_keys)},
                                          {"total_count", out->total_count}}});
  }
  // The request below carries no limit_per_root, so 6 has to be the handler's default.
  auto groups = svc.ListMultiRootSessions(bg, 6);
  ASSERT_TRUE(groups.has_value());
  json::array want_groups;
  for (const auto& g : *groups) {
    want_groups.push_back(json::object{
        {"root_id", g.root_id},
        {"root_name", g.root_name},
        {"latest_session_time", g.latest_session_time.Format()},
        {"items", items(g.sessions, &g.root_id)},
        {"pinned_items", items(g.pinned_sessions, &g.root_id)},
        {"pinned_keys", keys(g.pinned_keys)},
        {"total_count", g.total_count},
    });
  }
  cases.push_back({"/api/sessions?multi_root=1", json::object{{"groups", want_groups}}});
  // The 20 likewise stands for the default of a children request without a limit.
  auto children =
      svc.ListChildSessions(bg, {.root_id = "proj", .parent_session_key = "b", .limit = 20});
  ASSERT_TRUE(children.has_value());
  cases.push_back({"/api/sessions/children?root=proj&parent_session_key=b",
                   items(children->sessions, nullptr)});

  // All expected values were built before the first request, so this loop fails as well if one of
  // the requests changed the sessions it lists.
  for (const Case& c : cases) {
    SessionsReply r = Do("GET", c.target);
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.body;
    EXPECT_EQ(r.body, base::json::Write(c.want, {.escape_html = true}) + "\n") << c.target;
  }
}

// Walks one session through the three things a read depends on: the seq the client already has,
// the history revision it knows, and the message of a running turn.
TEST_F(SessionHandlersTest, ReadsDeltaBySeqAndRevisionWithThePendingMessage) {
  Make("k");
  Exchanges("k", 6);
  // A revision that is not a number is no error, and the delta is still given: of six messages
  // those after seq 4 are returned, 5 and 6.
  SessionsReply r = Do("GET", "/api/sessions/k?root=proj&seq=4&history_revision=abc");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = r.Json();
  EXPECT_EQ(v.as_object().size(), 24u);
  ASSERT_EQ(v.at("exchanges").as_array().size(), 2u);
  EXPECT_EQ(v.at("exchanges").at(0).at("seq"), 5);
  EXPECT_EQ(v.at("exchange_aux"), json::object());

  // The client's revision is stale after an edit: the whole history.
  session::Exchange last_user = (*Store().Get(base::Background(), "k"))->exchanges[4];
  // Cuts the history before m5, the last user message. That leaves m1 to m4 and raises the
  // revision from 0 to 1.
  ASSERT_TRUE(
      Store().ReplaceHistoryBefore(base::Background(), "k", std::nullopt, last_user).has_value());
  r = Do("GET", "/api/sessions/k?root=proj&seq=2&history_revision=0");
  ASSERT_EQ(r.status, 200) << r.body;
  v = r.Json();
  EXPECT_EQ(v.at("history_revision"), 1);
  // The seq of 2 is ignored because it belongs to revision 0: all four messages come back. With
  // revision 1, the next request gets just 3 and 4.
  EXPECT_EQ(v.at("exchanges").as_array().size(), 4u);
  r = Do("GET", "/api/sessions/k?root=proj&seq=2&history_revision=1");
  EXPECT_EQ(r.Json().at("exchanges").as_array().size(), 2u);

  // A running turn: its user message comes last with seq 0.
  ctx_->GetSessionStreamHub()->SetPendingUserAt("proj", "k", "",
                                                {.agent = "claude", .content = "running"}, 4);
  r = Do("GET", "/api/sessions/k?root=proj&seq=3&history_revision=1");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value running = r.Json();
  const json::array& ex = running.at("exchanges").as_array();
  // Message 4 comes from the store, after the seq of 3 the client has; the other is the pending
  // one.
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].at("seq"), 4);
  EXPECT_EQ(ex[1].at("seq"), 0);
  EXPECT_EQ(ex[1].at("role"), "user");
  EXPECT_EQ(ex[1].at("content"), "running");
  // The pending message lives in the hub, not in the store, so it would stay in later reads of "k"
  // if it were not cleared.
  ctx_->GetSessionStreamHub()->ClearSessionPending("k");

  r = Do("GET", "/api/sessions/k/log-path?root=proj");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as a whole path, which works because base_ has its symbolic links resolved.
  EXPECT_EQ(r.Json().at("path"), json::value(base_ + "/proj/.velnor/sessions/k.jsonl"));
  EXPECT_EQ(Do("GET", "/api/sessions/k/toolcalls/none?root=proj").status, 404);
  r = Do("GET", "/api/sessions/k/related-files?root=proj");
  EXPECT_EQ(r.status, 200);
  // A session without related files answers null, not an empty array.
  EXPECT_EQ(r.body, "null\n");
}

// A session holding texts kept in its log answers GET with a body streamed from the log: over a
// real connection, byte for byte what the reply written as a value with the texts read whole
// gives, for the whole session, a delta and a running turn's message; a short session's body is
// that reply itself.
TEST_F(SessionHandlersTest, LongTextsAreStreamedAsTheValueWritesThem) {
  // The session ends up with five messages: m1, the 2 MiB reply, a short one with characters to
  // escape, a second long text and "ok". Long and short texts alternate, so the streamed body has
  // to switch between both kinds.
  Make("long");
  Exchanges("long", 1);
  const std::string reply = testing::LongText(2u << 20, "first ");
  // The extra 17 make the length 1048593, no round power of two, so the text does not end just
  // where a block of such a size would.
  const std::string again = testing::LongText((1u << 20) + 17, "second ");
  for (const auto& [role, text] : std::vector<std::pair<std::string, std::string>>{
           {"agent", reply}, {"user", "short <b>"}, {"user", again}, {"agent", "ok"}}) {
    ASSERT_TRUE(Store()
                    .AddExchangeForAgent(base::Background(), "long",
                                         {.role = role, .content = text, .agent = "claude"})
                    .has_value());
  }
  auto cached = Store().Get(base::Background(), "long");
  ASSERT_TRUE(cached.has_value());
  // Guards the test itself: if the store kept these texts in memory, the comparison below would
  // pass without a byte being streamed.
  ASSERT_TRUE((*cached)->exchanges[1].content_in_log) << "the reply is read from the log";
  ASSERT_TRUE((*cached)->exchanges[3].content_in_log);
  Make("short");
  Exchanges("short", 3);

  testing::LocalHTTPServer http;
  http.Start(*router_);
  usecase::Service svc(ctx_.get());
  const auto shells = ConfiguredShells(ctx_.get());
  // The reply as the handler wrote it before: the value with every text in it.
  auto whole = [&](const std::string& key, int64_t seq, int64_t revision) {
    auto s = svc.GetSession(base::Background(), "proj", key, seq, revision);
    EXPECT_TRUE(s.has_value());
    if (!s) return std::string();
    // Extra data is cut at seq only if the client's revision is current; otherwise the whole
    // history is sent and needs all of it, hence 0.
    auto aux = svc.GetSessionExchangeAux(base::Background(), "proj", key,
                                         revision == (*s)->history_revision ? seq : 0);
    EXPECT_TRUE(aux.has_value());
    auto pending = ctx_->GetSessionStreamHub()->GetPendingUserExchange(key);
    return base::json::Write(
               SessionResponse(s->get(), pending ? &*pending : nullptr, {}, &*aux, shells),
               {.escape_html = true}) +
           "\n";
  };
  struct Case {
    std::string key;
    int64_t seq = 0;
    int64_t revision = 0;
    bool pending = false;
  };
  // The cases are the whole session, the messages after seq 3 (4 and 5), those after seq 1 plus a
  // running turn's message, and a short session for which nothing is streamed.
  for (const Case& c : std::vector<Case>{{"long"}, {"long", 3}, {"long", 1, 0, true}, {"short"}}) {
    StreamHub* hub = ctx_->GetSessionStreamHub();
    // Set before whole() is called, as that reads the pending message from the same hub, and
    // cleared only after the request, so both sides see it and the next case does not.
    if (c.pending) {
      hub->SetPendingUserAt("proj", c.key, "", {.agent = "claude", .content = "running <now>"}, 5);
    }
    std::string target = "/api/sessions/" + c.key + "?root=proj";
    if (c.seq > 0) target += base::Sprintf("&seq=%d&history_revision=%d", c.seq, c.revision);
    const std::string want = whole(c.key, c.seq, c.revision);
    testing::HTTPReply r = http.Call("GET", target);
    if (c.pending) hub->ClearSessionPending(c.key);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << target;
    // The sizes are compared on their own, so a failure prints two numbers. The bodies go through
    // a plain true or false, which keeps megabytes of text out of the test's output.
    EXPECT_EQ(r.raw.size(), want.size()) << target;
    EXPECT_TRUE(r.raw == want) << target << ": the bodies differ";
    if (c.key == "long" && c.seq == 0) {
      // Only the case of the whole session is sure to hold both long texts; this shows that they
      // were really written out and not left empty on both sides.
      EXPECT_GT(want.size(), reply.size() + again.size()) << "the texts are in the reply";
    }
  }
}

// Far more readers than handler threads take a long session's reply slowly (each stalled after
// the answer's head, with far more of it to come than the sockets hold): they hold no handler
// thread, so the rest of the API answers meanwhile, and each reader gets the whole reply.
TEST_F(SessionHandlersTest, SlowReadersOfALongSessionLeaveTheAPIAnswering) {
  Make("long");
  // The text alone is 4 MiB, so the server cannot pass the whole answer to the sockets while the
  // readers take nothing.
  Say("long", "agent", testing::LongText(4u << 20, "long "));
  auto server = ServeWithFewThreads(*router_);
  ASSERT_TRUE(server);
  const int port = server->Port();
  const std::string get = "GET /api/sessions/long?root=proj HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<net::testing::RawConn>> readers;
  // 4 * 3 gives 12 readers against 3 handler threads. Their receive buffers are asked to be 16
  // KiB, so little of the answer can leave the server before they read on.
  for (size_t i = 0; i < 4 * kHandlerThreads; ++i) {
    readers.push_back(std::make_unique<net::testing::RawConn>(port, /*receive_buffer=*/16 << 10));
    ASSERT_TRUE(readers.back()->Send(get));
    // Having the head proves that the answer has begun, so each reader is stalled in the middle of
    // its body when the API is tried.
    ASSERT_EQ(net::testing::StatusOf(readers.back()->PeekHead()), 200) << "reader " << i;
  }
  ExpectTheAPIAnswers(port);
  std::string first;
  for (auto& r : readers) {
    const std::string body = net::testing::BodyOf(r->ReadResponse());
    // The JSON around the text makes the body longer than the text's 4194304 bytes; a cut answer
    // would fall short.
    ASSERT_GT(body.size(), 4u << 20);
    if (first.empty()) first = body;
    EXPECT_TRUE(body == first) << "every reader gets the same reply";
  }
  EXPECT_TRUE(base::json::Parse(first).has_value());
  server->Close();
}

// Right after a start, the first load of a long session is held (its index locked by another
// connection): far more readers than handler threads wait for that one load and hold no handler
// thread, so the rest of the API answers meanwhile; once it ends, every reader gets the whole
// session, byte for byte as a reader gets it afterwards.
TEST_F(SessionHandlersTest, ReadersOfASessionBeingLoadedLeaveTheAPIAnswering) {
  Make("long");
  // Two texts of 512 KiB and the one of 2 MiB below add up to 3 MiB, the bound the final size is
  // checked against.
  Say("long", "user", testing::LongText(512u << 10, "part "));
  Say("long", "agent", testing::LongText(512u << 10, "part "));
  // And one text long enough to be read from the log as the answer goes out.
  Say("long", "agent", testing::LongText(2u << 20, "long "));
  // A new start: a context of its own over the same roots, nothing cached, and its stores wait
  // for a locked index longer than the test takes.
  AppServices services;
  services.dirs = dirs_.get();
  AppContextOptions fresh_opts;
  // The factory takes its own copy of the environment. The ten minutes keep a store waiting for
  // the lock; a short timeout would end the held load with an error while the test still needs it
  // to hang.
  fresh_opts.new_session_manager = [env = *env_](const fs::RootInfo& root) {
    return session::NewManager(root, env,
                               {session::Manager::WithBusyTimeout(std::chrono::minutes(10))});
  };
  auto fresh = std::make_unique<AppContext>(*env_, services, fresh_opts);
  // Same options apart from the context. The new context, routes and router are locals of this
  // test, so the fixture's own stay untouched, and the context is declared before the routes that
  // use it.
  APIOptions api = options_;
  api.app = fresh.get();
  APIRoutes routes(api);
  std::unique_ptr<net::Router> router = routes.Router();

  constexpr size_t kReaders = 4 * kHandlerThreads;
  // The admission test is what lets a request wait at a gate, before it takes a handler thread.
  // The other test with few threads passes none, as its session is already loaded.
  auto server =
      ServeWithFewThreads(*router, routes.AdmissionTest({}, router->RouteAdmissionTest()));
  ASSERT_TRUE(server);
  const int port = server->Port();

  auto index = sqlite::Db::Open(base_ + "/proj/.velnor/sessions/session-list.db", 1000);
  ASSERT_TRUE(index) << index.error().Message();
  // A second connection opens an exclusive transaction in SQLite and keeps it until the COMMIT
  // below, so the moment when the load can go on is in the test's hands.
  ASSERT_TRUE((*index)->Exec("BEGIN EXCLUSIVE"));
  const std::string get = "GET /api/sessions/long?root=proj HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<net::testing::RawConn>> readers;
  for (size_t i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<net::testing::RawConn>(port));
    ASSERT_TRUE(readers.back()->Send(get));
  }
  // Sending alone does not show that a request has arrived. Only when all 12 are counted at the
  // gates is the API tried.
  ASSERT_TRUE(testutil::Eventually([&] { return server->WaitingAtGates() == kReaders; }));
  ExpectTheAPIAnswers(port);
  // Had the load ended in the meantime, the API's answers would prove nothing; the unchanged count
  // of 12 shows that they came while it was held.
  EXPECT_EQ(server->WaitingAtGates(), kReaders) << "the load is still held";

  // Releases the index, so the load ends and the waiting readers can be answered.
  ASSERT_TRUE((*index)->Exec("COMMIT"));
  std::vector<std::string> bodies;
  for (auto& r : readers) {
    const std::string resp = r->ReadResponse();
    ASSERT_EQ(net::testing::StatusOf(resp), 200) << resp.substr(0, 200);
    bodies.push_back(net::testing::BodyOf(resp));
  }
  // One more reader, after the load, gives the body the others are measured by. It is checked for
  // size and content below, so that all being equally wrong does not pass.
  net::testing::RawConn after(port);
  ASSERT_TRUE(after.Send(get));
  const std::string want = net::testing::BodyOf(after.ReadResponse());
  ASSERT_GT(want.size(), 3u << 20);
  for (const std::string& body : bodies) EXPECT_TRUE(body == want) << "every reader, the whole";
  auto v = base::json::Parse(want);
  ASSERT_TRUE(v.has_value());
  // The three messages written above are all there, after a load from disk by a context that had
  // nothing cached.
  EXPECT_EQ(v->at("exchanges").as_array().size(), 3u);
  server->Close();
}

// A text that can no longer be read from its log breaks the streamed answer off after its
// head, and the failure is logged.
TEST_F(SessionHandlersTest, ATextThatCannotBeReadBreaksTheAnswerOff) {
  // The single message is 2 MiB long, so its text is read from the log while the answer goes out.
  Make("cut");
  ASSERT_TRUE(
      Store()
          .AddExchangeForAgent(
              base::Background(), "cut",
              {.role = "agent", .content = testing::LongText(2u << 20, "cut "), .agent = "claude"})
          .has_value());
  const std::string log = base_ + "/proj/.velnor/sessions/cut.jsonl";
  ASSERT_TRUE(std::filesystem::exists(log));
  // Cuts the file behind the store's back. The store still knows the message and its length, so
  // the answer starts as usual and the failure shows up only when the text is read.
  std::filesystem::resize_file(log, 1000);

  testing::LocalHTTPServer http;
  http.Start(*router_);
  // Capturing starts before the request and is read before it is switched off, so the line about
  // the failed read falls within it.
  base::CaptureLogs(true);
  // A direct connection keeps a proxy set on the machine out of the way of this local request.
  net::HttpClient client(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
  auto r =
      client.Do(base::Background(),
                {.method = "GET", .url = "http://" + http.Addr() + "/api/sessions/cut?root=proj"});
  const std::string logged = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  // The status has already gone out when the read fails, so no error reply is possible. The client
  // learns of it from the body ending before the announced length, which it reports as an error.
  EXPECT_FALSE(r.has_value()) << "a body shorter than its length: " << r->body.size();
  // The line names the session and the message, here seq 1, the only one.
  EXPECT_TRUE(logged.contains("[http] reply.text.error session=cut seq=1 err=read ")) << logged;
}

TEST_F(SessionHandlersTest, RenameDetachPinAndRelatedFiles) {
  Make("p");
  Make("c", "p");
  // The body is not JSON either, yet the error is about the key: the path is checked before the
  // body is read.
  EXPECT_EQ(Do("POST", "/api/sessions/%20/rename?root=proj", "not json").Error(),
            "session key required");
  // A member of the wrong type is reported like broken JSON, while a name that is only spaces has
  // an error of its own.
  EXPECT_EQ(Do("POST", "/api/sessions/c/rename?root=proj", "{\"name\": 5}").Error(),
            "invalid json body");
  EXPECT_EQ(Do("POST", "/api/sessions/c/rename?root=proj", "{\"name\": \"  \"}").Error(),
            "session name required");
  // Only the first value counts, unknown keys are ignored.
  SessionsReply r =
      Do("POST", "/api/sessions/c/rename?root=proj", "{\"name\": \"New name\", \"x\": 1} trailing");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().at("name"), "New name");
  // The answer has as many members as an item of the session list.
  EXPECT_EQ(r.Json().as_object().size(), 19u);

  r = Do("POST", "/api/sessions/c/detach?root=proj");
  ASSERT_EQ(r.status, 200) << r.body;
  // A detached session has an empty parent key; the member is not left out.
  EXPECT_EQ(r.Json().at("parent_session_key"), "");

  EXPECT_EQ(Do("POST", "/api/sessions/c/pin?root=proj", "{\"pinned\": \"yes\"}").Error(),
            "invalid json body");
  r = Do("POST", "/api/sessions/c/pin?root=proj", "{\"pinned\": true}");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value pinned_at = r.Json().at("pinned_at");
  EXPECT_TRUE(pinned_at.is_string());
  r = Do("POST", "/api/sessions/c/pin?root=proj", "{\"pinned\": true}");
  // Pinning twice is harmless: the time of the first pin is kept, so the session does not move
  // among the pinned ones.
  EXPECT_EQ(r.Json().at("pinned_at"), pinned_at);  // unchanged

  ASSERT_TRUE(Store()
                  .AddRelatedFile(base::Background(), "c",
                                  {.root_id = "proj", .path = "src/a.go", .relation = "output"})
                  .has_value());
  r = Do("GET", "/api/sessions/c/related-files?root=proj");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().as_array().size(), 1u);
  // Without a path the request is refused instead of removing all the files.
  EXPECT_EQ(Do("DELETE", "/api/sessions/c/related-files?root=proj").Error(), "path required");
  r = Do("DELETE", "/api/sessions/c/related-files?root=proj&path=src/a.go");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // After the last file is gone the list reads as null again, as for a session that never had one.
  EXPECT_EQ(Do("GET", "/api/sessions/c/related-files?root=proj").body, "null\n");
}

// Two separate families: "p" with child "c1" and grandchild "g", and "q" with child "q1". Each is
// deleted in one of the two ways.
TEST_F(SessionHandlersTest, DeleteWithAndWithoutChildren) {
  Make("p");
  Make("c1", "p");
  Make("g", "c1");
  Make("q");
  Make("q1", "q");

  // Only exactly "1" keeps the children.
  SessionsReply r = Do("DELETE", "/api/sessions/q?root=proj&keep_children=1");
  EXPECT_EQ(r.status, 204) << r.body;
  // The kept child becomes a top-level session: its parent key is emptied, so it does not point to
  // the deleted "q".
  EXPECT_EQ((*Store().Get(base::Background(), "q1"))->parent_session_key, "");

  // The value "true" does not keep the children, so all of them go, the grandchild "g" included.
  r = Do("DELETE", "/api/sessions/p?root=proj&keep_children=true");
  EXPECT_EQ(r.status, 204) << r.body;
  for (const char* k : {"p", "c1", "g"}) {
    EXPECT_FALSE(Store().Get(base::Background(), k).has_value()) << k;
  }
  // Deleting again is not silently accepted: the session is gone, and the answer is 404.
  r = Do("DELETE", "/api/sessions/p?root=proj");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "session not found");
}

}  // namespace
}  // namespace velnor::api
