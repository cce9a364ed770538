/*
 * Exercises how the routes answer browser application requests that match nothing else, against a
 * small installation written to a temporary directory. The fixture creates the files and options,
 * and its request helper calls the not-found handler directly and flattens the response for
 * comparison. Tests then change the options or delete files between requests to reach title
 * replacement, relayed asset paths and the built-in page. Plain tests at the end call the text
 * helpers and the health handler without the fixture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/base/files.h"
#include "lib/net/testing/testing.h"
#include "server/internal/api/http/frontend.h"

namespace velnor::api {
namespace {

// The script and icon references name files that SetUp writes, so the page counts as complete. The
// stylesheet and the anchor have no file behind them and must be ignored by the missing-asset
// check. Mixed quotes, upper-case HREF and spaces around the equals sign vary the attribute
// syntax.
constexpr std::string_view kIndex =
    "<!doctype html><html><head><title>Velnor</title>"
    "<script type=\"module\" src=\"./assets/app-1a2b.js?v=1\"></script>"
    "<link rel='icon' HREF = '/favicon.svg'><link href=\"https://cdn.example/x.css\">"
    "</head><body><a href=\"#top\">top</a></body></html>";
constexpr std::string_view kWorker = "precache(['./assets/app-1a2b.js']);";

// Holds the body as text whether the handler set it in memory or attached a file, so tests compare
// both kinds alike.
struct FrontendReply {
  int status = 0;
  std::string body;  // the file's bytes when one is sent
  net::Headers headers;
};

class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede the writes, since opening an output stream does not create parent directories.
    ASSERT_TRUE(base::MkdirAll(dir_.Join("assets")).has_value());
    Write("index.html", kIndex);
    Write("assets/app-1a2b.js", "console.log('app')");
    Write("favicon.svg", "<svg/>");
    Write("service-worker.js", kWorker);
    // The surrounding spaces are deliberate: files are found only if the option is trimmed before
    // use.
    options_.static_dir = " " + dir_.path() + " ";
    options_.version = "1.4.0";
  }
  void Write(const std::string& name, std::string_view content) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any request reads it.
    std::ofstream(dir_.Join(name), std::ios::binary) << content;
  }

  // Builds new routes from options_ on each call, so a test's change to options_ applies from its
  // next request. No router is involved.
  FrontendReply Do(std::string_view method, std::string_view target, net::Headers headers = {}) {
    auto req = net::Request::Make(method, target, std::move(headers));
    EXPECT_TRUE(req.has_value()) << target;
    net::Response resp;
    FrontendRoutes(options_).HandleNotFound(*req, resp);
    FrontendReply r{resp.status(), resp.body(), resp.headers()};
    if (resp.has_file()) {
      r.body.resize(resp.file_size());
      // Reads from the response's own offset without moving the descriptor's position. Comparing
      // the count with the full size makes a short read fail.
      EXPECT_EQ(::pread(resp.file_fd(), r.body.data(), r.body.size(),
                        static_cast<off_t>(resp.file_offset())),
                static_cast<ssize_t>(r.body.size()));
    }
    return r;
  }

  net::testing::TempDir dir_;
  FrontendRoutes::Options options_;
};

// Unknown paths get the index page whatever the method, but missing assets, API paths and /health
// get 404. /health is refused here because Do enters at the not-found handler, not at
// HandleHealth.
TEST_F(FrontendTest, CompleteInstallation) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, content_type, cache_control;
  } cases[] = {
      {"GET", "/", 200, std::string(kIndex), "text/html; charset=utf-8", "no-cache"},
      {"GET", "/index.html", 200, std::string(kIndex), "text/html; charset=utf-8", "no-cache"},
      {"GET", "/sessions/123", 200, std::string(kIndex), "text/html; charset=utf-8", "no-cache"},
      {"GET", "/ws/x", 200, std::string(kIndex), "text/html; charset=utf-8", "no-cache"},
      {"POST", "/something", 200, std::string(kIndex), "text/html; charset=utf-8", "no-cache"},
      {"GET", "/assets/app-1a2b.js", 200, "console.log('app')", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"GET", "/favicon.svg", 200, "<svg/>", "image/svg+xml", ""},
      {"GET", "/service-worker.js", 200, std::string(kWorker), "text/javascript; charset=utf-8",
       "no-cache"},
      {"GET", "/assets/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/api/unknown", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/api", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/health", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      // The name is cleaned to an existing file, but the path climbs: the file facility refuses.
      {"GET", "/assets/../favicon.svg", 400, "invalid URL path\n", "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    FrontendReply r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache_control) << c.target;
  }
}

TEST_F(FrontendTest, TitleAndRelayedAssets) {
  // The title is trimmed, then HTML-escaped: " A & B " becomes "A &amp; B".
  options_.ui_title = " A & B ";
  std::string index = Do("GET", "/").body;
  EXPECT_NE(index.find("<title>A &amp; B</title>"), std::string::npos) << index;
  EXPECT_EQ(index.find("<title>Velnor</title>"), std::string::npos);
  // The default title and a blank one must both leave the page byte for byte unchanged.
  for (std::string same : {"Velnor", "  "}) {
    options_.ui_title = same;
    EXPECT_EQ(Do("GET", "/").body, kIndex);
  }

  // The padded value still counts as relayed, so header values are trimmed too.
  net::Headers relayed{{"X-Velnor-Relayed", " 1 "}};
  std::string rewritten = Do("GET", "/chat/x", relayed).body;
  // Only the "./assets/" prefix is replaced; the file name and the "?v=1" query survive.
  EXPECT_NE(rewritten.find("src=\"/velnor-assets/app-1a2b.js?v=1\""), std::string::npos);
  EXPECT_EQ(rewritten.find("./assets/"), std::string::npos);
  FrontendReply worker = Do("GET", "/service-worker.js", relayed);
  EXPECT_EQ(worker.body, "precache(['/velnor-assets/app-1a2b.js']);");
  EXPECT_EQ(worker.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(worker.headers.Get("Cache-Control"), "no-cache");

  // A pre-release suffix switches rewriting off even for relayed requests.
  options_.version = "1.4.0-rc1";
  EXPECT_EQ(Do("GET", "/", relayed).body, kIndex);
  EXPECT_EQ(Do("GET", "/service-worker.js", relayed).body, kWorker);
  // With "v1.4.0" accepted as a release, the header value "0" is what keeps the page unchanged.
  options_.version = "v1.4.0";
  EXPECT_EQ(Do("GET", "/", {{"X-Velnor-Relayed", "0"}}).body, kIndex);
}

// The steps build on each other: each removal stays in effect for the requests after it.
TEST_F(FrontendTest, MissingFilesBringTheBuiltInPage) {
  auto notice = [](std::string name) {
    return "<div class=\"notice is-visible\">frontend assets missing: web/" + name +
           " not found. Please reinstall or check the install directory.</div>";
  };
  // An asset that the index references is missing.
  ASSERT_TRUE(base::RemoveFile(dir_.Join("assets/app-1a2b.js")).has_value());
  FrontendReply r = Do("GET", "/chat/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find(notice("assets/app-1a2b.js")), std::string::npos);
  EXPECT_EQ(r.body.find("__FALLBACK_NOTICE__"), std::string::npos);

  // No index page: files are still served, "/" names index.html, routes get the built-in page.
  ASSERT_TRUE(base::RemoveFile(dir_.Join("index.html")).has_value());
  EXPECT_EQ(Do("GET", "/favicon.svg").body, "<svg/>");
  EXPECT_EQ(Do("GET", "/").status, 404);
  r = Do("GET", "/chat/1");
  EXPECT_NE(r.body.find(notice("chat/1")), std::string::npos);

  // No static directory at all; the built-in page carries the title too, relayed or not.
  options_.static_dir = "";
  options_.ui_title = "<Mine>";
  // With no directory configured, "/" gets the built-in page with 200, unlike the 404 above where
  // the directory exists without its index.
  r = Do("GET", "/", {{"X-Velnor-Relayed", "1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(notice("index.html")), std::string::npos);
  EXPECT_NE(r.body.find("<title>&lt;Mine&gt;</title>"), std::string::npos);
  EXPECT_EQ(Do("GET", "/api/x").status, 404);
}

TEST(FrontendHelpers, PathsNoticesAndVersions) {
  struct PathCase {
    std::string in, out;
  } paths[] = {{"/", ""},
               {"/assets/app.js", "assets/app.js"},
               {"/a/../b/", "b"},
               {"/../x", "x"},
               {"//a//b", "a/b"}};
  // In "/a/../b/" the ".." cancels "a" and the trailing slash goes, leaving "b". A climb above the
  // root is clamped, so "/../x" gives "x".
  for (const PathCase& c : paths) EXPECT_EQ(PathForStaticAsset(c.in), c.out) << c.in;

  struct RefCase {
    std::string in, out;
  } refs[] = {
      {"./assets/index-3f2a.js?v=1", "assets/index-3f2a.js"},
      {"/favicon.svg", "favicon.svg"},
      {" assets/a.css#x ", "assets/a.css"},
      {"#top", ""},
      {"../secret", ""},
      {"a/../../secret", ""},
      {"https://cdn.example/x.js", ""},
      {"HTTP://cdn.example/x.js", ""},
      {"data:image/png;base64,AA", ""},
      {"mailto:me@example.com", ""},
      {"./", ""},
      {"//cdn.example/x.js", ""},
  };
  // Climbing references are rejected rather than clamped: in "a/../../secret" the first ".."
  // cancels "a" and the second leaves the directory, so the result is empty.
  for (const RefCase& c : refs) EXPECT_EQ(CleanFrontendResourcePath(c.in), c.out) << c.in;

  for (std::string v : {"0.5.9", "v1.12.0", " 1.2.3 "}) EXPECT_TRUE(IsStandardReleaseVersion(v));
  for (std::string v : {"1.2", "1.2.3-beta", "0.5.9+dirty", "V1.2.3", "", "1..3", "1.2.3.4"}) {
    EXPECT_FALSE(IsStandardReleaseVersion(v)) << v;
  }
  // The explicit length 8 keeps the embedded NUL and the "b" after it. The expected text is split
  // before its last "b" because that letter would otherwise be read as part of the hex escape.
  EXPECT_EQ(HTMLEscape(std::string("a&<>\"'\0b", 8)),
            "a&amp;&lt;&gt;&#34;&#39;\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(FrontendAssetMissingNotice("/"),
            "frontend assets missing: web/index.html not found. Please reinstall or check the "
            "install directory.");
  // A blank notice removes the placeholder without leaving an empty box; other text is escaped and
  // wrapped.
  EXPECT_EQ(RenderFallbackFrontend("<p>__FALLBACK_NOTICE__</p>", "  "), "<p></p>");
  EXPECT_EQ(RenderFallbackFrontend("__FALLBACK_NOTICE__", "a<b"),
            "<div class=\"notice is-visible\">a&lt;b</div>");

  std::string_view page = FallbackFrontendPage();
  EXPECT_GT(page.size(), 2000u);
  // Equal first and last positions mean the placeholder occurs at most once.
  EXPECT_EQ(page.find("__FALLBACK_NOTICE__"), page.rfind("__FALLBACK_NOTICE__"));
  EXPECT_NE(page.find("<title>Velnor</title>"), std::string_view::npos);
  EXPECT_EQ(page.find("./assets/"), std::string_view::npos);
  EXPECT_NE(page.find("/api/tree"), std::string_view::npos);
}

TEST(Health, PlainOk) {
  // Default options suffice, as the health answer needs no static directory.
  FrontendRoutes h({});
  auto req = net::Request::Make("GET", "/health");
  net::Response resp;
  h.HandleHealth(*req, resp);
  EXPECT_EQ(resp.status(), 200);
  EXPECT_EQ(resp.body(), "ok");
  EXPECT_EQ(resp.headers().Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace velnor::api
