/*
 * Supplies the server's background work and one start-up lookup: registering projects found
 * outside it, keeping the agent pool in step with definitions hosted by a relay, and finding the
 * web front end's files. Both loops go through StartLoop, whose thread ends with the given context
 * or when the returned jthread is destroyed. They hold the registry, preferences, pool and prober
 * as raw pointers, so those objects must outlive the thread. A rejected candidate or failed
 * refresh is logged and the loop goes on.
 */
#include "server/app/internal/background.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <set>

#include "lib/base/files.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/base/timer.h"
#include "lib/net/http_client.h"
#include "lib/net/proxy.h"
#include "lib/platform/dirs.h"
#include "server/internal/agent/discovery.h"
#include "server/internal/agent/pool.h"
#include "server/internal/agent/prober.h"
#include "server/internal/agent/shells.h"
#include "server/internal/fs/registry.h"
#include "server/internal/fs/root.h"
#include "server/internal/gitview/worktree.h"
#include "server/internal/preferences/preferences.h"

namespace velnor::app {
namespace {

namespace paths = base::paths;

// Bounds the check of one candidate, so a pass over many can spend this long on each.
constexpr base::Duration kWorktreeCheckTimeout = std::chrono::seconds(2);

bool IsDir(const std::string& path) {
  auto info = base::Stat(path);
  return info && info->is_dir;
}

// Whatever exists and is not a directory passes; a failed Stat counts as absent.
bool IsRegularFile(const std::string& path) {
  auto info = base::Stat(path);
  return info && !info->is_dir;
}

// A linked worktree is skipped; a failed check does not skip the candidate.
bool InsideLinkedWorktree(const std::string& dir) {
  // The deadline hangs on Background because AutoAddExternalProjectRoots receives no context to
  // pass down.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWorktreeCheckTimeout);
  auto inside = gitview::IsInsideWorktree(ctx, dir);
  cancel();
  return inside && *inside;
}

// A loop thread that ends with ctx or when it is asked to stop, which destroying the thread
// does: a start-up that fails after starting it returns without waiting for ctx to end.
template <class Body>
std::jthread StartLoop(const base::Context& ctx, Body body) {
  // Context and body are held by value because StartLoop returns while the thread still runs.
  return std::jthread([ctx, body = std::move(body)](std::stop_token stop) mutable {
    auto [loop_ctx, cancel] = base::WithCancel(ctx);
    // Must be declared after cancel: locals are destroyed in reverse order, so the callback is
    // unregistered before the function it refers to goes away. If the stop came before this line,
    // the constructor runs the callback at once and the body starts with a cancelled context.
    std::stop_callback on_stop(stop, [&cancel] { cancel(); });
    body(loop_ctx);
    cancel();
  });
}

}  // namespace

// Blank input is refused first; joined with nothing, the name would be looked up in the current
// directory.
bool HasVelnorMetadataDir(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  return !p.empty() && IsDir(paths::Join({p, ".velnor"}));
}

// Runs one pass. Candidates are compared by normalised path but registered under the path as
// discovered.
void AutoAddExternalProjectRoots(const config::Environment& env, fs::Registry* registry,
                                 const preferences::Store* prefs) {
  if (registry == nullptr) return;
  std::set<std::string, std::less<>> known;
  for (const fs::RootInfo& root : registry->List()) {
    std::string p = agent::NormalizeComparablePath(root.root_path);
    if (!p.empty()) known.insert(std::move(p));
  }
  const std::string home = agent::UserHomeDir(env);
  int added = 0;
  for (const std::string& candidate : agent::DiscoverExternalProjectPaths(env)) {
    const std::string normalized = agent::NormalizeComparablePath(candidate);
    // The order matters for cost: the set lookup comes first and the worktree check, which may use
    // up its timeout, runs only for candidates that passed the rest.
    if (normalized.empty() || known.contains(normalized) || HasVelnorMetadataDir(candidate) ||
        agent::IsTemporaryWorkDir(candidate) || InsideLinkedWorktree(candidate)) {
      continue;
    }
    const std::string location = prefs != nullptr ? prefs->NewProjectMetaLocation() : "project";
    const std::string name = paths::Base(paths::Clean(candidate));
    fs::RootInfo root = fs::NewRootInfo(name, name, candidate);
    root.meta_location = location;
    root.home_dir = home;
    // Metadata comes before registration, so a root whose directory cannot be made never enters
    // the registry.
    if (auto meta = root.EnsureMetaDir(); !meta) {
      base::Logf("[startup/projects] auto add metadata skipped path=%s err=%v", candidate,
                 meta.error());
      continue;
    }
    fs::UpsertResult result = registry->UpsertWithMetaLocation(candidate, location);
    if (!result.status) {
      base::Logf("[startup/projects] auto add skipped path=%s err=%v", candidate,
                 result.status.error());
      continue;
    }
    // Remembering the path makes a later candidate with the same normalised form a duplicate
    // within this pass.
    known.insert(normalized);
    ++added;
  }
  if (added > 0) base::Logf("[startup/projects] auto added external project roots count=%d", added);
}

std::jthread StartExternalProjectDiscoveryLoop(const base::Context& ctx,
                                               const config::Environment& env,
                                               fs::Registry* registry,
                                               const preferences::Store* prefs,
                                               base::Duration interval) {
  if (registry == nullptr) return {};
  return StartLoop(ctx, [env, registry, prefs, interval](const base::Context& loop_ctx) {
    base::Ticker::Run(loop_ctx, interval,
                      [&] { AutoAddExternalProjectRoots(env, registry, prefs); });
  });
}

base::Result<std::string> HostedAgentsURL(std::string_view relay_base) {
  const std::string_view base_text = base::TrimSpace(relay_base);
  if (base_text.empty()) return base::Unexpected(base::NewError("relay base url required"));
  auto parsed = boost::urls::parse_uri_reference(base_text);
  if (!parsed) {
    return base::Unexpected(base::Errorf("parse %q: %s", base_text, parsed.error().message()));
  }
  boost::urls::url url(*parsed);
  // The parser also accepts relative references: "relay.example/x" parses as a mere path and is
  // caught here.
  if (!url.has_scheme() || url.host().empty()) {
    return base::Unexpected(base::NewError("relay base url must be absolute"));
  }
  // Agent definitions name programs to run: they come only from a verified https server (plain
  // http only from this computer).
  const std::string scheme = base::ToLowerASCII(url.scheme());
  if (scheme != "https" && !(scheme == "http" && net::IsLoopbackHost(url.host_address()))) {
    return base::Unexpected(base::NewError("relay base url must use https"));
  }
  std::string path(url.path());
  while (path.ends_with('/')) path.pop_back();
  url.set_path(path + "/api/agents");
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

base::Result<agent::Config> FetchHostedAgentConfig(const base::Context& ctx, const std::string& url,
                                                   const agent::Config& local) {
  // The deadline derives from ctx, so ending the loop also ends the context of a fetch in
  // progress.
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, kHostedFetchTimeout);
  // Created on the first call, shared by later ones and never deleted, so no destructor runs at
  // exit while a loop may still use it.
  static net::HttpClient* client = new net::HttpClient();
  std::string body;
  net::ClientRequest req;
  req.url = url;
  // Takes only the room left: with a 2 MiB limit and 1.5 MiB held, at most 0.5 MiB more. The min
  // keeps the unsigned subtraction from wrapping.
  req.on_body = [&body](std::string_view piece) -> base::Status {
    // A longer body is cut here and then fails to decode.
    body.append(
        piece.substr(0, kHostedConfigMaxBytes - std::min(body.size(), kHostedConfigMaxBytes)));
    return {};
  };
  auto resp = client->Do(fetch_ctx, req);
  cancel();
  if (!resp) return base::Unexpected(resp.error());
  if (resp->status != 200) {
    return base::Unexpected(base::Errorf("unexpected status %d", resp->status));
  }
  VELNOR_ASSIGN_OR_RETURN(agent::Config hosted, agent::DecodeConfig(body));
  return agent::MergeHostedConfig(hosted, local);
}

std::jthread StartHostedAgentConfigLoop(const base::Context& ctx, std::string_view relay_base,
                                        agent::Pool* pool, agent::Prober* prober,
                                        agent::Config local, base::Duration interval) {
  auto url = HostedAgentsURL(relay_base);
  if (!url) {
    base::Logf("[agents/hosted] disabled invalid_relay_base_url=%q err=%v", relay_base,
               url.error());
    return {};
  }
  // Each refresh merges into the start-up local config, not into the previous result, so hosted
  // entries do not pile up in it.
  return StartLoop(ctx, [url = *url, pool, prober, local = std::move(local),
                         interval](const base::Context& loop_ctx) {
    auto refresh = [&] {
      auto merged = FetchHostedAgentConfig(loop_ctx, url, local);
      // Returning before UpdateConfig leaves the pool with its last good configuration.
      if (!merged) {
        base::Logf("[agents/hosted] refresh.error url=%s err=%v", url, merged.error());
        return;
      }
      agent::Config effective = pool->UpdateConfig(std::move(*merged));
      // Counted before the move below, which may leave effective empty.
      const size_t agents = effective.agents.size();
      if (prober != nullptr) prober->UpdateConfig(loop_ctx, std::move(effective));
      base::Logf("[agents/hosted] refresh.ok url=%s agents=%d", url, agents);
    };
    base::Ticker::Run(loop_ctx, interval, refresh, {.run_at_once = true});
  });
}

bool IsFrontendStaticDir(std::string_view dir) {
  if (base::TrimSpace(dir).empty()) return false;
  return IsRegularFile(paths::Join({dir, "index.html"})) &&
         IsRegularFile(paths::Join({dir, "favicon.svg"}));
}

// Returns the first match: for /opt/bin/velnor it tries /opt/bin/web/dist, /opt/bin/web, then
// /opt/share/velnor/web. An empty result means none qualified.
std::string ResolveStaticDirFromExecutable(std::string_view exe_path) {
  const std::string_view exe = base::TrimSpace(exe_path);
  if (exe.empty()) return "";
  const std::string dir = paths::Dir(exe);
  for (const std::string& candidate : {paths::Join({dir, "web", "dist"}), paths::Join({dir, "web"}),
                                       paths::Join({paths::Dir(dir), "share", "velnor", "web"})}) {
    if (IsFrontendStaticDir(candidate)) return candidate;
  }
  return "";
}

std::string ResolveStaticDir(const config::Environment& env) {
  const std::string named(base::TrimSpace(env.Get("VELNOR_STATIC_DIR")));
  // An explicit directory is not checked for front-end files; one that does not exist falls
  // through to the executable's surroundings.
  if (!named.empty() && IsDir(named)) return named;
  auto exe = platform::ExecutablePath();
  if (!exe) return "";
  return ResolveStaticDirFromExecutable(*exe);
}

}  // namespace velnor::app
