/*
 * Maps requests to handlers in two stages: ServeMux picks an entry by path, and Router walks a
 * tree of path segments to find a route by path and method. Serving, the never-blocks test and the
 * admission test each repeat the lookup on their own, so they agree only while the routes stay
 * unchanged. Registration takes no lock and must be finished before requests arrive. The handlers
 * and tests handed out share ownership of the Impl, so they may outlive the Router or ServeMux
 * that made them.
 */
#include "lib/net/router.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace velnor::net {
namespace {

bool KnownMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                  "PATCH",   "POST",   "PUT", "TRACE"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> Segments(std::string_view path) {
  // The results are views into path, which must outlive them. An empty last segment is kept, and
  // that is what makes "/a/" a different path from "/a".
  std::vector<std::string_view> out;
  if (path.starts_with("/")) path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The size test comes first because front() and back() may not be called on an empty segment,
// which "/" and any trailing slash produce.
bool IsParam(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

struct Router::Impl {
  struct Route {
    Handler handler;
    RouteOptions opts;
    // Names belong to the route, not the node: GET "/a/{id}" and POST "/a/{task}" share one node,
    // yet each handler sees its own name.
    std::vector<std::string> param_names;
  };
  struct Node {
    // std::less<> allows lookup by string_view, so matching a segment does not build a string.
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    // Methods in the order of registration.
    std::vector<std::pair<std::string, Route>> routes;
  };

  Node root;
  // The net:: qualifier is needed: inside Router the plain name NotFound finds the member function
  // instead of the free one.
  Handler not_found = [](Request&, Response& resp) { net::NotFound(resp); };
  std::vector<Middleware> layers;
  bool layers_never_block = true;
  // The chain is built on first use from const methods, hence mutable; call_once lets concurrent
  // first requests build it just once.
  mutable std::once_flag chain_once;
  mutable Handler chain;

  // Every leaf matching the segments, best first (literal before parameter at each depth),
  // with the parameter values of that path.
  void Collect(const Node& n, const std::vector<std::string_view>& segs, size_t i,
               std::vector<std::string_view>& values,
               std::vector<std::pair<const Node*, std::vector<std::string_view>>>& out) const {
    // A node without routes is only a step on the way: with just "/api/tasks" registered, "/api"
    // ends here without a match and gets the not-found answer.
    if (i == segs.size()) {
      if (!n.routes.empty()) out.emplace_back(&n, values);
      return;
    }
    if (auto it = n.literals.find(segs[i]); it != n.literals.end()) {
      Collect(*it->second, segs, i + 1, values, out);
    }
    // The literal branch does not end the search, as its leaf may lack the method. An empty
    // segment never fills a parameter, so "/tasks/" does not match "/tasks/{id}".
    if (n.param && !segs[i].empty()) {
      values.push_back(segs[i]);
      Collect(*n.param, segs, i + 1, values, out);
      // values is shared by the whole recursion, so it must be restored before returning; matches
      // hold their own copies.
      values.pop_back();
    }
  }

  // The route that serves the request, with the values of its parameters; nullptr when none
  // does. Every node with routes for the path lands in matches (for the 405 answer).
  const Route* Find(
      const Request& req, std::vector<std::string_view>& param_values,
      std::vector<std::pair<const Node*, std::vector<std::string_view>>>& matches) const {
    // Route on the client's escaped form only when it differs from the usual escaping.
    const std::string& route_path =
        EscapePath(req.path()) == req.raw_path() ? req.path() : req.raw_path();
    // For "/files/a%2Fb" the decoded path would give three segments. The escaped form gives
    // "files" and "a%2Fb", which fits "/files/{name}". Parameter values are views into the text
    // chosen here.
    std::vector<std::string_view> segs = Segments(route_path);
    std::vector<std::string_view> values;
    Collect(root, segs, 0, values, matches);
    // With GET "/tasks/new" and DELETE "/tasks/{id}", a DELETE of "/tasks/new" finds the literal
    // node first, sees no DELETE there, and is served by the second match with id "new". Methods
    // must be equal: HEAD is not mapped to GET.
    for (const auto& [node, vals] : matches) {
      for (const auto& [method, route] : node->routes) {
        if (method != req.method()) continue;
        param_values = vals;
        return &route;
      }
    }
    return nullptr;
  }

  bool NeverBlocks(const Request& req) const {
    // A single layer that may block rules out every request, since each one passes through all
    // layers.
    if (!layers_never_block || !KnownMethod(req.method())) return false;
    std::vector<std::string_view> vals;
    std::vector<std::pair<const Node*, std::vector<std::string_view>>> matches;
    const Route* route = Find(req, vals, matches);
    return route != nullptr && route->opts.never_blocks;
  }

  Admission Admit(const Request& req) const {
    // An unknown method or unmatched path returns the default Admission, leaving the 405 or
    // not-found answer to Dispatch.
    Admission a;
    if (!KnownMethod(req.method())) return a;
    std::vector<std::string_view> vals;
    std::vector<std::pair<const Node*, std::vector<std::string_view>>> matches;
    if (const Route* route = Find(req, vals, matches)) {
      a.max_body_bytes = route->opts.max_body_bytes;
      a.body_timeout = route->opts.body_timeout;
      if (route->opts.gate) {
        RouteParams params;
        // Names and values pair up by position: both follow the order of the parameters from left
        // to right in the path.
        for (size_t k = 0; k < route->param_names.size() && k < vals.size(); ++k) {
          params.emplace_back(route->param_names[k], std::string(vals[k]));
        }
        a.wait = route->opts.gate(req, params);
      }
    }
    return a;
  }

  void Dispatch(Request& req, Response& resp) const {
    // Unknown methods are turned away before the lookup, so this 405 carries no Allow header,
    // unlike the one at the end.
    if (!KnownMethod(req.method())) {
      resp.SetStatus(405);
      return;
    }
    std::vector<std::string_view> vals;
    std::vector<std::pair<const Node*, std::vector<std::string_view>>> matches;
    if (const Route* route = Find(req, vals, matches)) {
      for (size_t k = 0; k < route->param_names.size() && k < vals.size(); ++k) {
        req.SetPathParam(route->param_names[k], std::string(vals[k]));
      }
      // The limit has to be set before the handler runs, because the handler may read the body. An
      // unset limit leaves the request's current one.
      if (route->opts.max_body_bytes) req.SetMaxBodyBytes(*route->opts.max_body_bytes);
      route->handler(req, resp);
      return;
    }
    if (matches.empty()) {
      not_found(req, resp);
      return;
    }
    // All matching nodes contribute, not just the best one, because Find would have tried each of
    // them. A method found on several nodes is listed once.
    std::vector<std::string> allowed;
    for (const auto& m : matches) {
      for (const auto& r : m.first->routes) {
        if (std::find(allowed.begin(), allowed.end(), r.first) == allowed.end()) {
          allowed.push_back(r.first);
        }
      }
    }
    resp.SetStatus(405);
    for (const std::string& m : allowed) resp.AddHeader("Allow", m);
  }

  const Handler& Chain() const {
    std::call_once(chain_once, [this] {
      // The lambda captures a plain this because chain is stored in the same Impl; a shared_ptr
      // here would form a cycle and keep the Impl alive forever.
      Handler h = [this](Request& req, Response& resp) { Dispatch(req, resp); };
      // Wrapping from the last layer inwards out leaves the first one outermost: layers A, B give
      // A(B(dispatch)).
      for (auto it = layers.rbegin(); it != layers.rend(); ++it) h = (*it)(std::move(h));
      chain = std::move(h);
    });
    return chain;
  }
};

Router::Router() : impl_(std::make_shared<Impl>()) {}
Router::~Router() = default;

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler,
                    RouteOptions opts) {
  // Walks the tree from the root, adding missing nodes, so patterns with a common beginning share
  // nodes.
  Impl::Node* n = &impl_->root;
  Impl::Route route{std::move(handler), opts, {}};
  for (std::string_view seg : Segments(pattern)) {
    if (IsParam(seg)) {
      route.param_names.emplace_back(seg.substr(1, seg.size() - 2));
      if (!n->param) n->param = std::make_unique<Impl::Node>();
      n = n->param.get();
      continue;
    }
    auto it = n->literals.find(seg);
    if (it == n->literals.end()) {
      it = n->literals.emplace(std::string(seg), std::make_unique<Impl::Node>()).first;
    }
    n = it->second.get();
  }
  for (auto& [m, r] : n->routes) {
    if (m == method) {
      r = std::move(route);  // a later registration replaces an earlier one
      return;
    }
  }
  n->routes.emplace_back(std::string(method), std::move(route));
}

void Router::NotFound(Handler handler) { impl_->not_found = std::move(handler); }

void Router::Use(Middleware layer, LayerOptions opts) {
  // A layer added after the first request has been served has no effect, because the chain is
  // already built.
  impl_->layers.push_back(std::move(layer));
  if (!opts.never_blocks) impl_->layers_never_block = false;
}

void Router::Serve(Request& req, Response& resp) const { impl_->Chain()(req, resp); }

Handler Router::AsHandler() const {
  // The copied shared_ptr keeps the Impl, and with it the chain's plain this, valid for as long as
  // the handler exists.
  std::shared_ptr<const Impl> impl = impl_;
  return [impl](Request& req, Response& resp) { impl->Chain()(req, resp); };
}

bool Router::NeverBlocks(const Request& req) const { return impl_->NeverBlocks(req); }

RequestTest Router::NeverBlocksTest() const {
  std::shared_ptr<const Impl> impl = impl_;
  return [impl](const Request& req) { return impl->NeverBlocks(req); };
}

AdmissionTest Router::RouteAdmissionTest() const {
  std::shared_ptr<const Impl> impl = impl_;
  return [impl](const Request& req) { return impl->Admit(req); };
}

struct ServeMux::Impl {
  struct Entry {
    std::string pattern;
    Handler handler;
    RequestTest never_blocks;
    AdmissionTest admit;
  };
  std::vector<Entry> entries;  // longest pattern first

  const Entry* Match(const Request& req) const {
    for (const Entry& e : entries) {
      // "/api/" takes "/api/x" but not "/api". The first hit is the longest match only because
      // Handle keeps the entries sorted.
      if (e.pattern.ends_with('/') ? req.path().starts_with(e.pattern) : req.path() == e.pattern) {
        return &e;
      }
    }
    return nullptr;
  }
  void Serve(Request& req, Response& resp) const {
    if (const Entry* e = Match(req)) return e->handler(req, resp);
    NotFound(resp);
  }
  bool NeverBlocks(const Request& req) const {
    const Entry* e = Match(req);
    return e != nullptr && e->never_blocks && e->never_blocks(req);
  }
  Admission Admit(const Request& req) const {
    const Entry* e = Match(req);
    // An entry registered without an admission test gets the default Admission.
    return e != nullptr && e->admit ? e->admit(req) : Admission{};
  }
};

ServeMux::ServeMux() : impl_(std::make_shared<Impl>()) {}
ServeMux::~ServeMux() = default;

void ServeMux::Handle(std::string_view pattern, Handler handler, RequestTest never_blocks,
                      AdmissionTest admit) {
  auto& entries = impl_->entries;
  // Registering a pattern again replaces its entry together with both tests, so a test left out
  // the second time is gone.
  std::erase_if(entries, [&](const Impl::Entry& e) { return e.pattern == pattern; });
  Impl::Entry entry{std::string(pattern), std::move(handler), std::move(never_blocks),
                    std::move(admit)};
  // The new entry goes before the first shorter pattern: "/ws" lands ahead of "/", which would
  // otherwise take its requests. Order among equal lengths does not matter, as two different
  // patterns of one length cannot match the same path.
  auto at = std::find_if(entries.begin(), entries.end(), [&](const Impl::Entry& e) {
    return e.pattern.size() < entry.pattern.size();
  });
  entries.insert(at, std::move(entry));
}

void ServeMux::Serve(Request& req, Response& resp) const { impl_->Serve(req, resp); }

Handler ServeMux::AsHandler() const {
  std::shared_ptr<const Impl> impl = impl_;
  return [impl](Request& req, Response& resp) { impl->Serve(req, resp); };
}

RequestTest ServeMux::NeverBlocksTest() const {
  std::shared_ptr<const Impl> impl = impl_;
  return [impl](const Request& req) { return impl->NeverBlocks(req); };
}

AdmissionTest ServeMux::RouteAdmissionTest() const {
  std::shared_ptr<const Impl> impl = impl_;
  return [impl](const Request& req) { return impl->Admit(req); };
}

}  // namespace velnor::net
