/*
 * Exercises the HTTP API's route table and query parsers in process, without a socket. The routing
 * tests build a request, hand it to a router through Serve and compare the reply it copies out.
 * One test reads the table as plain data, another swaps its handlers for echoes to see which
 * pattern wins, and others run the real handlers with no services configured. The query parsers
 * are called directly on requests that carry nothing but a query string.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "lib/base/json.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/request.h"
#include "server/internal/e2ee/manager.h"

namespace velnor::api {
namespace {

// Owns its status, body and headers by value, so a reply can still be examined once the request
// and response local to Serve are gone.
struct RouteReply {
  int status = 0;
  std::string body;
  net::Headers headers;
};

RouteReply Serve(const net::Router& r, std::string_view method, std::string_view target,
                 std::string body = {}, std::string peer = "127.0.0.1:5000") {
  auto req = net::Request::Make(method, target, {}, std::move(body));
  EXPECT_TRUE(req.has_value()) << target;
  req->set_remote_addr(peer);
  net::Response resp;
  r.Serve(*req, resp);
  return {resp.status(), resp.body(), resp.headers()};
}

TEST(RouteTable, EveryRouteOnceWithItsProtection) {
  APIRoutes routes({});
  std::vector<Route> table = routes.Entries();
  // Together with the count of 132 under /api/ this leaves exactly two other routes, GET / and GET
  // /health. Adding an API route means raising both numbers.
  EXPECT_EQ(table.size(), 134u);
  // Keys are method plus path, so one path under two methods counts as two routes; only a repeat
  // of the same pair makes insert report false and fail the test.
  std::set<std::string> seen;
  std::set<std::string> open;
  size_t api = 0;
  for (const Route& e : table) {
    std::string key = std::string(e.method) + " " + std::string(e.path);
    EXPECT_TRUE(seen.insert(key).second) << "twice: " << key;
    if (e.open) open.insert(key);
    if (e.path.starts_with("/api/")) ++api;
    EXPECT_TRUE(e.handler) << key;
  }
  EXPECT_EQ(api, 132u);
  // Comparing whole sets catches both directions: a route that newly became open and one that lost
  // its openness. Any route missing from this list is thereby expected to be protected.
  EXPECT_EQ(open,
            (std::set<std::string>{"GET /", "GET /health", "GET /api/file", "POST /api/upload",
                                   "GET /api/relay/status", "POST /api/e2ee/open"}));
  // The nine task moves.
  for (std::string move :
       {"next", "run-now", "prev", "jump", "pause", "resume", "complete", "cancel", "fail"}) {
    EXPECT_TRUE(seen.contains("POST /api/tasks/{id}/" + move)) << move;
  }
}

// The table's router with handlers that answer their route's path pattern and parameters.
class TableRouterTest : public ::testing::Test {
 protected:
  // Replaces each real handler before registration, so a reply shows the routing decision alone.
  // The body is the pattern followed by its parameters, as in "/api/sessions/{key} key=abc". The
  // lambda keeps its own string of the path because the table is moved away afterwards.
  void SetUp() override {
    std::vector<Route> table = routes_.Entries();
    for (Route& e : table) {
      e.handler = [pattern = std::string(e.path)](net::Request& req, net::Response& resp) {
        std::string out = pattern;
        for (const auto& [k, v] : req.PathParams()) out += " " + k + "=" + v;
        resp.Text(200, out);
      };
    }
    RegisterRoutes(router_, std::move(table));
  }
  APIRoutes routes_{{}};
  net::Router router_;
};

// A literal segment beats a parameter only for methods the literal is registered with. GET
// /api/sessions/search reaches the literal route, while DELETE on the same path falls through to
// {key} with key=search. Likewise PATCH on a task group's context has its own route, but POST
// lands on {operation} with operation=context.
TEST_F(TableRouterTest, LiteralsParametersMethodsAndEscapes) {
  // The last rows fix how escapes reach a parameter: %20 arrives decoded as a space, but %2F stays
  // as written. So a%2Fb remains one segment, and a handler can still tell an escaped slash from a
  // path separator.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/sessions/search", 200, "/api/sessions/search"},
      {"GET", "/api/sessions/children", 200, "/api/sessions/children"},
      {"GET", "/api/sessions/external", 200, "/api/sessions/external"},
      {"GET", "/api/sessions/abc", 200, "/api/sessions/{key} key=abc"},
      {"DELETE", "/api/sessions/search", 200, "/api/sessions/{key} key=search"},
      {"POST", "/api/sessions/import/batch", 200, "/api/sessions/import/batch"},
      {"GET", "/api/sessions/k/toolcalls/c1", 200,
       "/api/sessions/{key}/toolcalls/{callID} key=k callID=c1"},
      {"PUT", "/api/task-templates/t9", 200, "/api/task-templates/{id} id=t9"},
      {"POST", "/api/task-templates", 200, "/api/task-templates"},
      {"PATCH", "/api/task-groups/g1/context", 200, "/api/task-groups/{id}/context id=g1"},
      {"POST", "/api/task-groups/g1/context", 200,
       "/api/task-groups/{id}/{operation} id=g1 operation=context"},
      {"POST", "/api/tasks/t1/run-now", 200, "/api/tasks/{id}/run-now id=t1"},
      {"POST", "/api/tasks/t1/orchestration/start", 200,
       "/api/tasks/{id}/orchestration/{operation} id=t1 operation=start"},
      {"GET", "/api/tasks/t1/read/log", 200, "/api/tasks/{id}/read/{resource} id=t1 resource=log"},
      {"DELETE", "/api/relay/services/my-svc", 200, "/api/relay/services/{slug} slug=my-svc"},
      {"GET", "/api/sessions/a%20b", 200, "/api/sessions/{key} key=a b"},
      {"GET", "/api/sessions/a%2Fb", 200, "/api/sessions/{key} key=a%2Fb"},
      {"GET", "/api/sessions/a%2Fb/log-path", 200, "/api/sessions/{key}/log-path key=a%2Fb"},
  };
  for (const Case& c : cases) {
    RouteReply r = Serve(router_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

// The route table's own router: the not-found answers, 405s and the routes of services this
// build lacks.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() : manager_(e2ee::Config{.enabled = true, .node_id = "n", .pairing_secret = "s"}) {}
  void SetUp() override { Reroute({}); }
  // The routes built anew from opts.
  void Reroute(APIOptions opts) {
    auto routes = std::make_unique<APIRoutes>(std::move(opts));
    router_ = routes->Router();
    routes_ = std::move(routes);
  }
  // Declared first so that it is destroyed last, after the router and routes that may hold the
  // pointer given in APIOptions. It has no effect until a test passes it to Reroute, since SetUp
  // uses empty options.
  e2ee::Manager manager_;
  std::unique_ptr<APIRoutes> routes_;
  std::unique_ptr<net::Router> router_;
};

TEST_F(RoutesTest, NotFoundAndMethodNotAllowed) {
  for (std::string target :
       {"/api/sessions/", "/api/nothing", "/api", "/api/tasks/t1/orchestration/", "/ws"}) {
    // The orchestration pattern is registered for POST, so using that method shows that the 404
    // comes from the empty last segment, which does not fill {operation}, and not from a wrong
    // method. "/api/sessions/" shows the same for {key} with GET.
    std::string method = target == "/api/tasks/t1/orchestration/" ? "POST" : "GET";
    RouteReply r = Serve(*router_, method, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  // With encryption on, a 405 is still answered before any protection check.
  Reroute({.e2ee = &manager_});
  // The peer is the same one that gets 401 from a protected route further down. HEAD on "/" being
  // refused also shows that a GET route does not answer HEAD implicitly.
  for (auto [method, target] : {std::pair{"POST", "/health"}, std::pair{"HEAD", "/"}}) {
    RouteReply r = Serve(*router_, method, target, "", "10.0.0.1:9");
    EXPECT_EQ(r.status, 405) << method << " " << target;
    EXPECT_EQ(r.headers.Values("Allow"), std::vector<std::string>{"GET"});
    EXPECT_EQ(r.body, "");
  }
  RouteReply put = Serve(*router_, "PUT", "/api/sessions/search");
  // Allow gathers methods from every pattern matching the path: GET comes from the literal search
  // route and DELETE from {key}. They are expected as separate header values, in this order.
  EXPECT_EQ(put.headers.Values("Allow"), (std::vector<std::string>{"GET", "DELETE"}));
  // A method no route uses still gets 405, not 404, because the path itself is known.
  RouteReply brew = Serve(*router_, "BREW", "/api/tasks");
  EXPECT_EQ(brew.status, 405);
  // The open routes need no protection; a protected one does.
  EXPECT_EQ(Serve(*router_, "GET", "/health", "", "10.0.0.1:9").body, "ok");
  EXPECT_EQ(Serve(*router_, "GET", "/api/tasks", "", "10.0.0.1:9").status, 401);
  // Only the health answer may run on the server's I/O threads.
  EXPECT_TRUE(router_->NeverBlocks(*net::Request::Make("GET", "/health")));
  EXPECT_FALSE(router_->NeverBlocks(*net::Request::Make("GET", "/")));
  EXPECT_FALSE(router_->NeverBlocks(*net::Request::Make("GET", "/api/app/update")));
}

// Fixes each route's exact reply, final newline included, when its service is absent. The rows
// also pin the order of checks: PUT on a scheduled task rejects "not json" with 400 before looking
// for the service, whereas PATCH on a task answers 503 without complaining about the same body.
// Some routes still succeed, such as web-push status with enabled false.
TEST_F(RoutesTest, AbsentServicesAnswerWithTheirErrors) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/api/tasks", "", 503, "{\"error\":\"app context unavailable\"}\n"},
      {"POST", "/api/tasks/t1/next", "", 503, "{\"error\":\"app context unavailable\"}\n"},
      {"PATCH", "/api/tasks/t1", "not json", 503, "{\"error\":\"app context unavailable\"}\n"},
      {"DELETE", "/api/tasks/t1", "", 503, "{\"error\":\"app context unavailable\"}\n"},
      {"GET", "/api/task-templates", "", 503, "{\"error\":\"app context unavailable\"}\n"},
      {"GET", "/api/task-groups/g1", "", 503, "{\"error\":\"app context unavailable\"}\n"},
      {"GET", "/api/scheduled-agent-tasks", "", 503,
       "{\"error\":\"scheduled service not configured\"}\n"},
      {"POST", "/api/scheduled-agent-tasks", "{\"name\":\"x\"}", 503,
       "{\"error\":\"scheduled service not configured\"}\n"},
      {"PUT", "/api/scheduled-agent-tasks/s1", "not json", 400,
       "{\"error\":\"invalid scheduled task payload\"}\n"},
      {"POST", "/api/scheduled-agent-tasks/s1/run", "", 503,
       "{\"error\":\"scheduled service not configured\"}\n"},
      {"GET", "/api/relay/status", "", 503, "{\"error\":\"relay manager not configured\"}\n"},
      {"POST", "/api/relay/services", "{}", 503, "{\"error\":\"relay manager not configured\"}\n"},
      {"GET", "/api/quillet/userinfo", "", 503, "{\"error\":\"relay manager not configured\"}\n"},
      {"GET", "/api/relay/tips", "", 200, "null\n"},
      {"GET", "/api/web-push/status", "", 200, "{\"enabled\":false}\n"},
      {"POST", "/api/web-push/test", "{}", 503,
       "{\"error\":\"web push service not configured\"}\n"},
      {"GET", "/api/app/update", "", 200, "{\"status\":\"idle\"}\n"},
      {"POST", "/api/app/update", "", 503, "{\"error\":\"update service not configured\"}\n"},
      {"POST", "/api/imports/github", "{}", 503,
       "{\"error\":\"github import service not configured\"}\n"},
      {"GET", "/api/sessions", "", 503, "{\"error\":\"services not configured\"}\n"},
      {"GET", "/api/agent-config/backups", "", 503, "{\"error\":\"app context unavailable\"}\n"},
      {"GET", "/api/agents/memory", "", 503, "{\"error\":\"agent pool not configured\"}\n"},
      {"PUT", "/api/preferences/model-pins", "{}", 503,
       "{\"error\":\"preferences not configured\"}\n"},
      {"POST", "/api/config/export", "{}", 400, "{\"error\":\"preferences not configured\"}\n"},
      {"POST", "/api/config/import", "{}", 400,
       "{\"error\":\"unsupported configuration archive format or version\"}\n"},
      {"GET", "/api/git/status", "", 400, "{\"error\":\"root or path required\"}\n"},
  };
  for (const Case& c : cases) {
    RouteReply r = Serve(*router_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
  }
}

TEST(QueryParsers, AcceptRefuseAndFirstValue) {
  auto req = [](std::string query) {
    auto r = net::Request::Make("GET", "/api/x?" + query);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  };
  // An empty optional means the parser must refuse. A missing or blank value is accepted as 0 by
  // both parsers, so 0 from the positive one means "not given", while an explicit limit=0 is
  // refused there. "+" decodes to a space and so counts as blank. The twenty-digit value exceeds
  // int64 and is refused, not clamped. With repeated keys only the first value counts, even when
  // it is the bad one.
  struct IntCase {
    std::string query;
    std::optional<int64_t> positive, non_negative;
  } ints[] = {
      {"", 0, 0},
      {"limit=", 0, 0},
      {"limit=%20", 0, 0},
      {"limit=+", 0, 0},
      {"limit=5", 5, 5},
      {"limit=%205%20", 5, 5},
      {"limit=0", std::nullopt, 0},
      {"limit=-3", std::nullopt, std::nullopt},
      {"limit=abc", std::nullopt, std::nullopt},
      {"limit=1.5", std::nullopt, std::nullopt},
      {"limit=99999999999999999999", std::nullopt, std::nullopt},
      {"limit=5&limit=abc", 5, 5},
      {"limit=abc&limit=5", std::nullopt, std::nullopt},
  };
  for (const IntCase& c : ints) {
    auto p = ParsePositiveIntQuery(req(c.query), "limit");
    auto n = ParseNonNegativeInt64Query(req(c.query), "limit");
    if (c.positive) {
      // Expected values are never negative, so the fallback of -1 turns an unexpected refusal into
      // an ordinary mismatch.
      EXPECT_EQ(p.value_or(-1), *c.positive) << c.query;
    } else {
      ASSERT_FALSE(p.has_value()) << c.query;
      // Zero, negative numbers, text and overflow all share this one message.
      EXPECT_EQ(p.error().Message(), "limit must be positive");
    }
    if (c.non_negative) {
      EXPECT_EQ(n.value_or(-1), *c.non_negative) << c.query;
    } else {
      ASSERT_FALSE(n.has_value()) << c.query;
      EXPECT_EQ(n.error().Message(), "limit must be non-negative");
    }
  }

  auto t = ParseOptionalTimeQuery(req("before_time=2025-01-02T03:04:05Z"), "before_time");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Format(), "2025-01-02T03:04:05Z");
  // The plus sign of the offset must be sent as %2B, since a bare + in a query reads as a space.
  // The result is normalized to UTC: 03:04:05 at +08:00 is 19:04:05 on the previous day, with all
  // nine fraction digits kept.
  t = ParseOptionalTimeQuery(req("before_time=2025-01-02T03:04:05.123456789%2B08:00"),
                             "before_time");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Format(), "2025-01-01T19:04:05.123456789Z");
  // An absent time is a success holding the zero time, so callers test IsZero and not the result's
  // error.
  EXPECT_TRUE(ParseOptionalTimeQuery(req(""), "before_time")->IsZero());
  auto bad = ParseOptionalTimeQuery(req("before_time=2025-01-02"), "before_time");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "before_time must be RFC3339");

  // Values are trimmed and compared without regard to case, so "%20TRUE%20" counts as true.
  for (std::string yes : {"on=%20TRUE%20", "on=Yes", "on=on", "on=1"}) {
    EXPECT_TRUE(TruthyQuery(req(yes), "on")) << yes;
  }
  // Single-letter forms such as "y" and "t" are not accepted, and an absent key is false.
  for (std::string no : {"on=0", "on=no", "on=y", "", "on=t"}) {
    EXPECT_FALSE(TruthyQuery(req(no), "on")) << no;
  }
}

}  // namespace
}  // namespace velnor::api
