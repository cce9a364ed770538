/*
 * Checks proxy selection and URL parsing through the public functions of proxy.h. Most cases build
 * a ProxyEnv by hand and so do not depend on the process environment; one test sets the real
 * variables to cover the lookup order. An empty string from ProxyFor stands for a direct
 * connection throughout.
 */
#include "lib/net/proxy.h"

#include <gtest/gtest.h>

#include "testing/testutil/scoped_env.h"

namespace velnor::net {
namespace {

TEST(ProxyEnv, ChoosesByScheme) {
  ProxyEnv env{.http_proxy = "proxy:3128", .https_proxy = "http://secure:8443", .no_proxy = ""};
  EXPECT_EQ(env.ProxyFor("http://example.com/x"), "http://proxy:3128");
  EXPECT_EQ(env.ProxyFor("ws://example.com/x"), "http://proxy:3128");
  EXPECT_EQ(env.ProxyFor("https://example.com/x"), "http://secure:8443");
  EXPECT_EQ(env.ProxyFor("wss://example.com/x"), "http://secure:8443");
  ProxyEnv http_only{.http_proxy = "proxy:3128"};
  EXPECT_EQ(http_only.ProxyFor("https://example.com/"), "");
}

TEST(ProxyEnv, NeverProxiesLoopback) {
  ProxyEnv env{.http_proxy = "proxy:3128", .https_proxy = "proxy:3128"};
  for (const char* url : {"http://127.0.0.1:7331/health", "http://localhost/", "https://[::1]:9/",
                          "http://127.8.9.10/", "ws://LOCALHOST:80/ws"}) {
    EXPECT_EQ(env.ProxyFor(url), "") << url;
  }
}

TEST(ProxyEnv, NoProxyEntries) {
  struct Case {
    std::string no_proxy, url;
    bool proxied;
  } cases[] = {
      {"*", "http://example.com/", false},
      {"example.com", "http://example.com/", false},
      {"example.com", "http://api.example.com/", false},
      {"example.com", "http://notexample.com/", true},
      {".example.com", "http://example.com/", true},
      {".example.com", "http://api.example.com/", false},
      {"*.example.com", "http://api.example.com/", false},
      {"example.com:8080", "http://example.com:8080/", false},
      {"example.com:8080", "http://example.com:9090/", true},
      {"10.0.0.0/8", "http://10.1.2.3/", false},
      {"10.0.0.0/8", "http://11.1.2.3/", true},
      {"192.168.1.5", "http://192.168.1.5:3000/", false},
      {"fd00::/8", "http://[fd00::1]/", false},
      {" other.org , Example.COM ", "https://example.com/", false},
      {"", "http://example.com/", true},
  };
  for (const Case& c : cases) {
    // Both settings hold a proxy because the rows mix http and https URLs. No row uses a loopback
    // host, so for these URLs a direct answer comes from the no_proxy entry.
    ProxyEnv env{.http_proxy = "http://p:1", .https_proxy = "http://p:1", .no_proxy = c.no_proxy};
    EXPECT_EQ(!env.ProxyFor(c.url).empty(), c.proxied) << c.no_proxy << " / " << c.url;
  }
}

TEST(ProxyEnv, ReadsEitherLetterCaseUpperFirst) {
  testutil::ScopedEnv http_proxy("HTTP_PROXY", "http://upper:1");
  testutil::ScopedEnv http_proxy_lower("http_proxy", "http://lower:1");
  // The first two expectations need both NO_PROXY names out of the way, since an entry for
  // example.com would turn their answers into "".
  testutil::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  testutil::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  EXPECT_EQ(ProxyFromEnvironment("http://example.com/"), "http://upper:1");
  // Each ProxyFromEnvironment call reads the environment afresh, so this change shows in the very
  // next call.
  http_proxy.Unset();
  EXPECT_EQ(ProxyFromEnvironment("http://example.com/"), "http://lower:1");
  no_proxy_lower.Set("example.com");
  EXPECT_EQ(ProxyFromEnvironment("http://example.com/"), "");
}

TEST(ParseURL, Parts) {
  auto u = ParseURL("wss://user:pw@[::1]:8443/a/b?c=d");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->target, "/a/b?c=d");
  EXPECT_EQ(u->HostPort(), "[::1]:8443");
  auto d = ParseURL("HTTP://Example.com");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->scheme, "http");
  EXPECT_EQ(d->port, "80");
  EXPECT_EQ(d->target, "/");
  // "localhost:4000" reads as the scheme "localhost" followed by the path "4000". It has no
  // authority, so ParseURL reports a missing host.
  EXPECT_FALSE(ParseURL("localhost:4000").has_value() && !ParseURL("localhost:4000")->host.empty());
  EXPECT_FALSE(ParseURL("not a url").has_value());
}

}  // namespace
}  // namespace velnor::net
