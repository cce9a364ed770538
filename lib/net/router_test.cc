/*
 * Drives requests through the router, the request parser and the escape helpers in memory, without
 * a socket. The fixture registers one route table that overlaps on purpose, and its handlers echo
 * their own name and parameters, so the response body shows which route won. The middleware and
 * body limit tests build their own router instead, because they need other handlers. The last
 * tests leave routing aside and check how a target is split and decoded.
 */
#include "lib/net/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velnor::net {
namespace {

// Each handler answers with its name and the parameters it saw, so a table can check routing.
Handler Named(std::string name) {
  // The name is captured by value because the handler runs long after Named has returned.
  return [name](Request& req, Response& resp) {
    std::string out = name;
    // The parameters print in iteration order, and the table expects "key=k1 callID=c2", which is
    // the order in the pattern and not the alphabetical one.
    for (const auto& [k, v] : req.PathParams()) out += " " + k + "=" + v;
    resp.Text(200, out);
  };
}

Response Route(const Router& r, std::string_view method, std::string_view target) {
  auto req = Request::Make(method, target);
  // EXPECT is used here because gtest's ASSERT macros need a function that returns void. The
  // target is printed on failure, so a table row can be told apart.
  EXPECT_TRUE(req.has_value()) << target;
  Response resp;
  r.Serve(*req, resp);
  return resp;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r.Get("/", Named("frontend"));
    r.Get("/health", Named("health"));
    r.Get("/api/sessions", Named("list"));
    r.Get("/api/sessions/search", Named("search"));
    r.Get("/api/sessions/children", Named("children"));
    // This pattern also fits /api/sessions/search and /api/sessions/children, so a GET for either
    // one has two candidates.
    r.Get("/api/sessions/{key}", Named("get"));
    r.Delete("/api/sessions/{key}", Named("delete"));
    r.Get("/api/sessions/{key}/toolcalls/{callID}", Named("toolcall"));
    r.Post("/api/tasks/{id}/orchestration/{operation}", Named("orch"));
    r.Patch("/api/task-groups/{id}/context", Named("context"));
    // The path /api/task-groups/g1/context fits both this pattern and the one above. The method
    // decides: PATCH reaches "context", while POST lands here with operation=context.
    r.Post("/api/task-groups/{id}/{operation}", Named("group-action"));
  }
  // gtest builds a new fixture object for each test, so a change made to the router in one test
  // does not reach the next.
  Router r;
};

TEST_F(RouterTest, MatchesLiteralsBeforeParametersAndFallsBackByMethod) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "frontend"},
      {"GET", "/api/sessions/search", 200, "search"},
      {"GET", "/api/sessions/children", 200, "children"},
      {"GET", "/api/sessions/abc", 200, "get key=abc"},
      // The literal route has no DELETE: the parameter route takes it.
      {"DELETE", "/api/sessions/search", 200, "delete key=search"},
      {"GET", "/api/sessions/k1/toolcalls/c2", 200, "toolcall key=k1 callID=c2"},
      {"POST", "/api/tasks/t1/orchestration/start", 200, "orch id=t1 operation=start"},
      {"PATCH", "/api/task-groups/g1/context", 200, "context id=g1"},
      {"POST", "/api/task-groups/g1/context", 200, "group-action id=g1 operation=context"},
      // A trailing slash is another path, and a parameter never matches an empty segment.
      {"GET", "/api/sessions/", 404, "404 page not found\n"},
      {"POST", "/api/tasks/t1/orchestration/", 404, "404 page not found\n"},
      {"GET", "/api/nothing", 404, "404 page not found\n"},
      // Plain escapes are decoded before matching; "%2F" keeps the escaped form.
      {"GET", "/api/sessions/a%20b", 200, "get key=a b"},
      {"GET", "/api/sessions/a%2Fb", 200, "get key=a%2Fb"},
  };
  for (const Case& c : cases) {
    Response resp = Route(r, c.method, c.target);
    EXPECT_EQ(resp.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(resp.body(), c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, MethodNotAllowedListsMethodsAndHasNoBody) {
  Response post = Route(r, "POST", "/health");
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.headers().Values("Allow"), std::vector<std::string>{"GET"});
  EXPECT_EQ(post.body(), "");

  // A GET route does not answer HEAD by itself: the request gets 405 like any other method that is
  // not registered.
  Response head = Route(r, "HEAD", "/");
  EXPECT_EQ(head.status(), 405);
  EXPECT_EQ(head.headers().Values("Allow"), std::vector<std::string>{"GET"});

  // Both the literal and the parameter route match: every method of both is allowed.
  Response put = Route(r, "PUT", "/api/sessions/search");
  EXPECT_EQ(put.status(), 405);
  // GET is registered on both matching routes but is listed once. DELETE comes from the parameter
  // route.
  EXPECT_EQ(put.headers().Values("Allow"), (std::vector<std::string>{"GET", "DELETE"}));

  // With a method name such as BREW the answer is still 405, but no Allow value is expected.
  Response odd = Route(r, "BREW", "/health");
  EXPECT_EQ(odd.status(), 405);
  EXPECT_TRUE(odd.headers().Values("Allow").empty());
}

TEST_F(RouterTest, CustomNotFound) {
  // The handler replaces the default "404 page not found" text and sees the request, so it can
  // name the path.
  r.NotFound([](Request& req, Response& resp) { resp.Text(404, "missing " + req.path()); });
  EXPECT_EQ(Route(r, "GET", "/x/y").body(), "missing /x/y");
}

TEST(Router, MiddlewareWrapsEverythingOutermostFirst) {
  Router r;
  std::vector<std::string> order;
  // Three nested lambdas: the outer one takes the name, the middle one is the Middleware and
  // receives the next handler, the inner one is the handler that runs per request. Name and next
  // are copied because those parameters are gone by then; order is shared by reference to collect
  // the calls of both layers.
  auto layer = [&order](std::string name) -> Middleware {
    return [&order, name](Handler next) -> Handler {
      return [&order, name, next](Request& req, Response& resp) {
        order.push_back(name + ">");
        next(req, resp);
        // Runs after the inner handler has returned, so the status it records is the one already
        // set further in.
        order.push_back("<" + name + " " + std::to_string(resp.status()));
      };
    };
  };
  r.Use(layer("log"));
  r.Use(layer("cors"));
  r.Get("/health", [&order](Request&, Response& resp) {
    order.push_back("health");
    resp.Text(200, "ok");
  });
  Route(r, "GET", "/health");
  EXPECT_EQ(order, (std::vector<std::string>{"log>", "cors>", "health", "<cors 200", "<log 200"}));
  order.clear();
  // No route matches, yet both layers run and see the 404 on the way out. A layer such as logging
  // can therefore count on unmatched requests too.
  Route(r, "GET", "/nope");
  EXPECT_EQ(order, (std::vector<std::string>{"log>", "cors>", "<cors 404", "<log 404"}));
}

TEST(Router, RouteBodyLimit) {
  Router r;
  auto echo = [](Request& req, Response& resp) {
    auto body = req.ReadAll();
    // The limit shows up as a failed read inside the handler, which picks the 413 itself.
    if (!body) return resp.Text(413, body.error().Message());
    resp.Text(200, *body);
  };
  r.Post("/small", echo, RouteOptions{.max_body_bytes = 4});
  r.Post("/default", echo);
  // Five bytes against a limit of four fail; the next request, with exactly four, passes, so the
  // limit is inclusive.
  auto big = Request::Make("POST", "/small", {}, "12345");
  Response resp;
  r.Serve(*big, resp);
  EXPECT_EQ(resp.status(), 413);
  EXPECT_EQ(resp.body(), "http: request body too large");

  auto fits = Request::Make("POST", "/small", {}, "1234");
  Response ok;
  r.Serve(*fits, ok);
  EXPECT_EQ(ok.body(), "1234");

  // The same five bytes pass on a route without its own limit, so the option stays with the route
  // it was given to.
  auto other = Request::Make("POST", "/default", {}, "12345");
  Response ok2;
  r.Serve(*other, ok2);
  EXPECT_EQ(ok2.body(), "12345");
}

TEST(Request, ParsesTargetQueryAndEscapes) {
  auto req = Request::Make("GET", "/api/x%20y?limit=5&limit=abc&q=a+b%21&flag&=skip");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->path(), "/api/x y");
  EXPECT_EQ(req->raw_path(), "/api/x%20y");
  EXPECT_EQ(req->RequestURI(), "/api/x%20y?limit=5&limit=abc&q=a+b%21&flag&=skip");
  // For a repeated key, Query gives the first value and QueryValues gives them all in the order of
  // the target.
  EXPECT_EQ(req->Query("limit"), "5");
  EXPECT_EQ(req->QueryValues("limit"), (std::vector<std::string>{"5", "abc"}));
  EXPECT_EQ(req->Query("q"), "a b!");
  // A key without "=" still counts as present.
  EXPECT_TRUE(req->HasQuery("flag"));
  EXPECT_FALSE(req->HasQuery("missing"));

  // With an absolute target the host comes from the target, port included, and the path starts
  // after it.
  auto abs = Request::Make("GET", "http://example.com:8080/p?x=1");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(abs->host(), "example.com:8080");
  EXPECT_EQ(abs->path(), "/p");
  EXPECT_EQ(abs->Query("x"), "1");

  auto bad = Request::Make("GET", "/a%zzb");
  ASSERT_FALSE(bad.has_value());
  // The message quotes just the three characters of the broken escape, not the whole path.
  EXPECT_EQ(bad.error().Message(), "invalid URL escape \"%zz\"");
}

TEST(Escape, PathAndQuery) {
  // The slash, colon and at sign stay as they are in a path, while the query form below escapes
  // the slash and writes a space as "+".
  EXPECT_EQ(EscapePath("/a b/c:d@e!"), "/a%20b/c:d@e%21");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  auto un = Unescape("a%2Fb+c", true);
  ASSERT_TRUE(un.has_value());
  EXPECT_EQ(*un, "a/b c");
}

}  // namespace
}  // namespace velnor::net
