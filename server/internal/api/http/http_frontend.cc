// Serving the browser application: files of the static directory with their cache rules, the
// index page for client-side routes, a built-in page when the application is missing or broken,
// the configured title, and asset paths rewritten for requests that come through the relay.
// Every file is read anew per request, so a repaired installation is served without a restart.
#include <re2/re2.h>

#include <string>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/net/serve_file.h"
#include "server/internal/api/http/frontend.h"
#include "server/internal/api/http/remote_access.h"
#include "server/internal/fs/text.h"

namespace velnor::api {
namespace {

// Must stand literally in the built-in page. It is replaced even when there is no notice, so it
// never shows.
constexpr std::string_view kNoticePlaceholder = "__FALLBACK_NOTICE__";
// Matched byte for byte: a page whose title element is written in another way keeps its own title.
constexpr std::string_view kDefaultTitle = "<title>Velnor</title>";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// src and href attributes of a page with a quoted value.
const RE2& AssetReferencePattern() {
  // The group captures the value without its quotes. Case does not matter, spaces around "=" are
  // allowed, and data-src matches too, since "-" is a word boundary. Unquoted values are not
  // found.
  static const RE2 re(R"re((?i)\b(?:src|href)\s*=\s*["']([^"']+)["'])re");
  return re;
}

// A directory, or a path that cannot be examined, is not a file.
bool IsFile(const std::string& path) {
  auto info = base::Stat(path);
  return info.has_value() && !info->is_dir;
}

// The last element of a "/" or "\" separated name has an extension.
bool HasExtension(std::string_view name) {
  // Only the last element counts: "v1.2/page" has no extension, "page.js" has one, and so has a
  // dot file such as ".env".
  size_t sep = name.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  return last.find('.') != std::string_view::npos;
}

void ServeRewrittenStaticAsset(const net::Request& req, net::Response& resp,
                               const std::string& path) {
  auto content = base::ReadFile(path);
  // When the content cannot be read, ServeFile gives the answer for the path.
  if (!content) return net::ServeFile(req, resp, path);
  resp.SetHeader("Content-Type", base::paths::Base(path) == "index.html"
                                     ? kHTMLType
                                     : std::string_view("text/javascript; charset=utf-8"));
  resp.SetStatus(200);
  // For example, "./assets/app.js" becomes "/velnor-assets/app.js" wherever it stands in the text.
  resp.SetBody(base::ReplaceAll(*content, "./assets/", "/velnor-assets/"));
}

}  // namespace

// Works byte by byte; multi-byte UTF-8 passes through unchanged, since none of its bytes equals
// one of these ASCII characters.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string PathForStaticAsset(std::string_view request_path) {
  // The leading slash makes the path rooted, so ".." elements cannot lead above the static
  // directory once the result is joined to it.
  std::string cleaned = base::paths::Clean("/" + std::string(request_path));
  if (cleaned == "/") return "";
  return cleaned.substr(1);
}

// Gives "assets/app.js" for "./assets/app.js?v=1#x". An empty result tells the caller to skip the
// reference, not that a file is missing.
std::string CleanFrontendResourcePath(std::string_view reference) {
  std::string_view ref = base::TrimSpace(reference);
  if (ref.empty() || ref.starts_with('#')) return "";
  // Lower case serves the scheme test only; the result keeps the reference's case, as file names
  // may depend on it.
  std::string lower = base::ToLowerASCII(ref);
  for (std::string_view scheme : {"http://", "https://", "data:", "blob:", "mailto:", "tel:"}) {
    if (lower.starts_with(scheme)) return "";
  }
  ref = ref.substr(0, ref.find_first_of("?#"));
  if (ref.starts_with("./")) ref.remove_prefix(2);
  // Takes off one slash only, so a reference to another host such as "//host/a.js" still starts
  // with "/" below and is dropped.
  if (ref.starts_with('/')) ref.remove_prefix(1);
  // Backslashes are turned first, so that "..\x" is seen as climbing too.
  std::string cleaned = base::paths::Clean(base::ReplaceAll(ref, "\\", "/"));
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with('/')) {
    return "";
  }
  return cleaned;
}

std::string MissingFrontendIndexResource(const std::string& static_dir, std::string_view index) {
  re2::StringPiece input(index.data(), index.size());
  std::string reference;
  // Each match moves input past itself, so references are checked in page order and the first
  // missing one is returned.
  while (RE2::FindAndConsume(&input, AssetReferencePattern(), &reference)) {
    std::string cleaned = CleanFrontendResourcePath(reference);
    if (cleaned.empty()) continue;
    if (!IsFile(base::paths::Join({static_dir, cleaned}))) {
      return "/" + base::ReplaceAll(cleaned, "\\", "/");
    }
  }
  return "";
}

std::string FrontendAssetMissingNotice(std::string_view path) {
  std::string name = PathForStaticAsset(path);
  // The root path has an empty name and is reported as web/index.html.
  if (name.empty()) name = "index.html";
  return "frontend assets missing: web/" + base::ReplaceAll(name, "\\", "/") +
         " not found. Please reinstall or check the install directory.";
}

std::string RenderFallbackFrontend(std::string_view page, std::string_view notice) {
  std::string markup;
  if (!base::TrimSpace(notice).empty()) {
    // The notice can carry the path of the request, so it is escaped before it goes into the
    // markup.
    markup = "<div class=\"notice is-visible\">" + HTMLEscape(notice) + "</div>";
  }
  return base::ReplaceAll(page, kNoticePlaceholder, markup);
}

void ApplyStaticCacheHeaders(net::Response& resp, std::string_view name) {
  // These two keep their names when their content changes, so browsers must ask again before using
  // a stored copy. The names are relative to the static directory: an index.html in a subdirectory
  // does not match.
  if (name == "index.html" || name == "service-worker.js") {
    resp.SetHeader("Cache-Control", "no-cache");
  } else if (name.starts_with("assets/")) {
    // One year (365 * 86400 seconds) without asking again, which holds only as long as a changed
    // file under assets/ gets a new name. Files elsewhere get no Cache-Control here.
    resp.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
  }
}

bool IsRelayedRequest(const net::Request& req) {
  return base::TrimSpace(req.Header(kHeaderRelayed)) == "1";
}

// Surrounding space and one lower-case "v" are allowed. "1.2", "1..3" and "1.2.3-rc1" are refused.
bool IsStandardReleaseVersion(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::string> parts = base::Split(v, ".");
  if (parts.size() != 3) return false;
  for (const std::string& p : parts) {
    if (p.empty()) return false;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

// Both conditions are needed: a build with any other version text serves its pages unchanged, even
// through the relay.
bool FrontendRoutes::ShouldRewriteRelayedAssets(const net::Request& req) const {
  return IsRelayedRequest(req) && IsStandardReleaseVersion(opts_.version);
}

std::string FrontendRoutes::ApplyUITitle(std::string page) const {
  std::string_view title = base::TrimSpace(opts_.ui_title);
  // A blank title or the default one needs no change.
  if (title.empty() || title == "Velnor") return page;
  size_t at = page.find(kDefaultTitle);
  if (at == std::string::npos) return page;
  // The title is plain text from the options, so it is escaped for the markup.
  page.replace(at, kDefaultTitle.size(), "<title>" + HTMLEscape(title) + "</title>");
  return page;
}

// The handlers are bound to this object. Other pages and files are reached through HandleNotFound.
std::vector<Route> FrontendRoutes::Routes() {
  return {
      {"GET", "/", Bind(this, &FrontendRoutes::HandleFrontend), true},
      {"GET", "/health", Bind(this, &FrontendRoutes::HandleHealth), true, true},
  };
}

void FrontendRoutes::HandleHealth(net::Request&, net::Response& resp) { resp.Text(200, "ok"); }

void FrontendRoutes::HandleNotFound(net::Request& req, net::Response& resp) {
  const std::string& p = req.path();
  // API clients get a real 404 here instead of an HTML page with status 200. "/ws" and "/health"
  // match exactly, so "/ws/x" goes to the browser application.
  if (p.starts_with("/api/") || p == "/api" || p == "/ws" || p == "/health") {
    return net::NotFound(resp);
  }
  HandleFrontend(req, resp);
}

// The built-in page is sent with status 200 too. It is reached when no static directory is set, or
// when neither the requested file nor the index page exists and the name has no extension.
void FrontendRoutes::HandleFrontend(net::Request& req, net::Response& resp) {
  if (ServeStaticAsset(req, resp)) return;
  resp.SetHeader("Content-Type", kHTMLType);
  resp.SetStatus(200);
  resp.SetBody(ApplyUITitle(
      RenderFallbackFrontend(FallbackFrontendPage(), FrontendAssetMissingNotice(req.path()))));
}

// Tries the file itself, then a 404 for names with an extension, then the index page. False means
// that nothing was written to the response and the caller must answer.
bool FrontendRoutes::ServeStaticAsset(const net::Request& req, net::Response& resp) {
  std::string dir(base::TrimSpace(opts_.static_dir));
  if (dir.empty()) return false;
  std::string name = PathForStaticAsset(req.path());
  if (name.empty()) name = "index.html";
  std::string candidate = base::paths::Join({dir, name});
  if (IsFile(candidate)) {
    ApplyStaticCacheHeaders(resp, name);
    // The index page is not sent as it stands: it goes through the asset check, the title and the
    // relay rewriting.
    if (name == "index.html") {
      ServeFrontendIndex(req, resp, candidate);
    } else if (name == "service-worker.js" && ShouldRewriteRelayedAssets(req)) {
      ServeRewrittenStaticAsset(req, resp, candidate);
    } else {
      net::ServeFileOptions opts;
      opts.content_type = std::string(fs::MimeTypeByExtension(base::paths::Ext(name)));
      net::ServeFile(req, resp, candidate, opts);
    }
    return true;
  }
  // A missing "/assets/old.js" must not be answered with the index page, which a browser would
  // take for the script; "/tasks/7" has no extension and goes on.
  if (HasExtension(name)) {
    net::NotFound(resp);
    return true;
  }
  // A client-side route of the application: its index page.
  std::string index = base::paths::Join({dir, "index.html"});
  if (!IsFile(index)) return false;
  // The rules of index.html and not of the requested name, since the index page is what is sent.
  ApplyStaticCacheHeaders(resp, "index.html");
  ServeFrontendIndex(req, resp, index);
  return true;
}

// Both callers have set the no-cache header already, so a built-in page sent from here is not kept
// after the installation is repaired.
void FrontendRoutes::ServeFrontendIndex(const net::Request& req, net::Response& resp,
                                        const std::string& index_path) {
  resp.SetHeader("Content-Type", kHTMLType);
  resp.SetStatus(200);
  auto content = base::ReadFile(index_path);
  // The file was there a moment ago, but it can vanish or be unreadable by now.
  if (!content) {
    resp.SetBody(ApplyUITitle(
        RenderFallbackFrontend(FallbackFrontendPage(), FrontendAssetMissingNotice(req.path()))));
    return;
  }
  // Checked on the text as stored: after the rewriting below, the references would name
  // velnor-assets/, not the assets/ directory on disk.
  std::string missing =
      MissingFrontendIndexResource(std::string(base::TrimSpace(opts_.static_dir)), *content);
  // One missing script or style is enough to show the built-in page, with a notice naming that
  // file, instead of a half-loaded application.
  if (!missing.empty()) {
    resp.SetBody(ApplyUITitle(
        RenderFallbackFrontend(FallbackFrontendPage(), FrontendAssetMissingNotice(missing))));
    return;
  }
  std::string page = ApplyUITitle(std::move(*content));
  if (ShouldRewriteRelayedAssets(req))
    page = base::ReplaceAll(page, "./assets/", "/velnor-assets/");
  resp.SetBody(std::move(page));
}

// The view points to static storage and stays valid; callers put the notice and title into copies.
std::string_view FallbackFrontendPage() {
  // The page needs no other file, so it works with an empty installation. Its script lists the
  // directory "." of the root named in the query and accepts either a bare array or an object with
  // entries. Names are set through textContent, so markup in a file name is shown as text.
  static constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velnor</title>
<style>
  :root { color-scheme: light; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; }
  * { box-sizing: border-box; }
  body { margin: 0; background: #f6f7f9; color: #1f2328; }
  .notice { display: none; margin: 8px; padding: 8px 12px; border: 1px solid #e5a3a3;
            border-radius: 6px; background: #fdecec; color: #8a1f1f; font-size: 13px; }
  .notice.is-visible { display: block; }
  .layout { display: grid; grid-template-columns: 260px 1fr; grid-template-rows: 1fr 64px;
            height: 100vh; }
  .side { grid-row: 1 / span 2; border-right: 1px solid #d8dee4; background: #fff;
          overflow: auto; padding: 12px; }
  .main { overflow: auto; padding: 16px; }
  .footer { display: flex; gap: 8px; align-items: center; padding: 12px 16px;
            border-top: 1px solid #d8dee4; background: #fff; }
  .footer input { flex: 1; padding: 8px; border: 1px solid #d0d7de; border-radius: 6px; }
  .footer button { padding: 8px 14px; border: 0; border-radius: 6px; background: #1f6feb;
                   color: #fff; }
  .status { color: #57606a; font-size: 12px; }
  h2 { margin: 0 0 12px; font-size: 15px; }
  .file-button { display: block; width: 100%; padding: 4px 6px; border: 0; background: none;
                 text-align: left; cursor: pointer; font-size: 13px; }
  .file-button:hover { background: #eef1f4; }
  .card { display: inline-block; margin: 0 8px 8px 0; padding: 10px 12px; min-width: 160px;
          border: 1px solid #d8dee4; border-radius: 8px; background: #fff; font-size: 13px; }
  .card small { display: block; color: #57606a; }
</style>
</head>
<body>
__FALLBACK_NOTICE__
<div class="layout">
  <aside class="side">
    <h2>Files</h2>
    <div id="tree">加载中...</div>
  </aside>
  <main class="main">
    <h2>Workspace</h2>
    <div id="list"></div>
  </main>
  <footer class="footer">
    <input type="text" placeholder="Ask or type a command...">
    <button type="button">Run</button>
    <span class="status">Connected</span>
  </footer>
</div>
<script>
(function () {
  var root = new URLSearchParams(window.location.search).get("root") || "";
  var tree = document.getElementById("tree");
  var list = document.getElementById("list");
  var url = "/api/tree?root=" + encodeURIComponent(root) + "&dir=" + encodeURIComponent(".");
  fetch(url).then(function (resp) {
    if (!resp.ok) { throw new Error("status " + resp.status); }
    return resp.json();
  }).then(function (data) {
    var entries = Array.isArray(data) ? data : (data && Array.isArray(data.entries) ? data.entries : []);
    tree.textContent = "";
    list.textContent = "";
    entries.forEach(function (entry) {
      var button = document.createElement("button");
      button.className = "file-button";
      button.textContent = (entry.is_dir ? "\uD83D\uDCC1 " : "\uD83D\uDCC4 ") + entry.name;
      tree.appendChild(button);
      var card = document.createElement("div");
      card.className = "card";
      card.textContent = entry.name;
      var kind = document.createElement("small");
      kind.textContent = entry.is_dir ? "Folder" : "File";
      card.appendChild(kind);
      list.appendChild(card);
    });
  }).catch(function () {
    tree.textContent = "无法加载目录树";
  });
})();
</script>
</body>
</html>
)html";
  return kPage;
}

}  // namespace velnor::api
