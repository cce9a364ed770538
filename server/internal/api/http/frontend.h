// The browser application's routes: "/" and every path no other route takes (files of the
// static directory, the index page for client-side routes, the built-in page when the
// application is missing or broken), and "/health".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/net/http.h"
#include "server/internal/api/http/route.h"

namespace velnor::api {

class FrontendRoutes {
 public:
  struct Options {
    // The browser application's directory; empty when none was found.
    std::string static_dir;
    // The service's version text.
    std::string version;
    // The title of the browser application given on the command line.
    std::string ui_title;
  };
  explicit FrontendRoutes(Options opts) : opts_(std::move(opts)) {}

  // GET / and GET /health; this must outlive them.
  std::vector<Route> Routes();

  void HandleFrontend(net::Request& req, net::Response& resp);
  void HandleHealth(net::Request& req, net::Response& resp);
  // The route table's answer to paths no route matches: 404 under /api/, /ws and /health, the
  // browser application elsewhere.
  void HandleNotFound(net::Request& req, net::Response& resp);

 private:
  // True when a file of the static directory (or its index page) answered.
  bool ServeStaticAsset(const net::Request& req, net::Response& resp);
  void ServeFrontendIndex(const net::Request& req, net::Response& resp,
                          const std::string& index_path);
  // The page with its first "<title>Velnor</title>" holding the configured title.
  std::string ApplyUITitle(std::string page) const;
  // A relayed request to a release build: asset paths are rewritten to "/velnor-assets/".
  bool ShouldRewriteRelayedAssets(const net::Request& req) const;

  const Options opts_;
};

// The request path as a name relative to the static directory: "/" gives "", "/a/../b/" gives
// "b", "/../x" gives "x".
std::string PathForStaticAsset(std::string_view request_path);
// A reference of the index page as a relative file path; "" for external, anchor and climbing
// references.
std::string CleanFrontendResourcePath(std::string_view reference);
// The first asset the index page references that the static directory lacks, as "/path"; "".
std::string MissingFrontendIndexResource(const std::string& static_dir, std::string_view index);
// "frontend assets missing: web/<name> not found. Please reinstall or check the install
// directory."
std::string FrontendAssetMissingNotice(std::string_view path);
// The built-in page with the notice in place of its placeholder.
std::string RenderFallbackFrontend(std::string_view page, std::string_view notice);
// The built-in page shown when the browser application is missing or broken.
std::string_view FallbackFrontendPage();
// Sets Cache-Control for a file of the static directory by its relative name.
void ApplyStaticCacheHeaders(net::Response& resp, std::string_view name);
// "1.2.3" or "v1.2.3": three parts of ASCII digits.
bool IsStandardReleaseVersion(std::string_view version);
// HTML escaping of &, <, >, " and ' (and NUL as U+FFFD).
std::string HTMLEscape(std::string_view s);

}  // namespace velnor::api
