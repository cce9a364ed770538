/*
 * Runs the relay side of the server: it resolves the relay base, binds by polling with a pending
 * code, keeps one cancellable tunnel task and registers local services. Start derives a context
 * from the caller's, and the tunnel and both poll loops run under it in one task group. A
 * confirmed poll saves credentials and then starts or restarts the tunnel; a permanent refusal
 * clears them again. mu_ guards the changing state and is not recursive, so methods ending in
 * Locked expect it held, while the poll loop and its callbacks must run without it.
 */
#include "server/internal/relay/manager.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <algorithm>

#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/relay/backoff.h"

namespace velnor::relay {
namespace {

namespace json = boost::json;

// Limit for one register, update or delete call to the relay, so a silent relay cannot hold up the
// caller for longer.
constexpr auto kServiceCallTimeout = std::chrono::seconds(15);

}  // namespace

#ifndef VELNOR_DEFAULT_RELAY_BASE_URL
// A build that sets nothing gets an empty default; the relay base then comes from the options or,
// failing that, from the stored endpoint.
#define VELNOR_DEFAULT_RELAY_BASE_URL ""
#endif

std::string_view DefaultRelayBaseURL() { return VELNOR_DEFAULT_RELAY_BASE_URL; }

std::string GeneratePendingCode() { return "pc_" + base::RandomBase64URL(18); }

std::string DefaultNodeName() {
  // The buffer is zeroed and gethostname is given 255 of its 256 bytes, so the text ends in a zero
  // even where a long name is cut without one.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string name = base::Trimmed(buf);
  return name.empty() ? "localhost" : name;
}

bool RelayBaseMismatch(std::string_view base, std::string_view endpoint) {
  const std::string a = TrimOneSlash(base::TrimSpace(base));
  const std::string b = TrimOneSlash(base::TrimSpace(EndpointBaseURL(endpoint)));
  // An empty side is no mismatch: with no base configured, or nothing stored yet, there is nothing
  // to compare and credentials must not be cleared for it.
  return !a.empty() && !b.empty() && a != b;
}

base::Result<std::unique_ptr<RelayManager>> RelayManager::New(ManagerOptions opts) {
  // The service is built from copies of the option fields, so this has to come before opts is
  // moved into the manager below.
  VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<Service> service,
                          Service::New(ServiceOptions{.state_dir = opts.state_dir,
                                                      .listen_addr = opts.listen_addr,
                                                      .tls = opts.tls,
                                                      .cert_file = opts.cert_file,
                                                      .initial_backoff = opts.initial_backoff,
                                                      .max_backoff = opts.max_backoff,
                                                      .bound_port = opts.bound_port,
                                                      .local_handler = opts.local_handler,
                                                      .local_admit = opts.local_admit}));
  std::unique_ptr<RelayManager> m(new RelayManager(std::move(opts), std::move(service)));
  // Set after construction because the callback needs the manager's address. It ends in
  // SetConnectionMode, which locks mu_, so it must not fire on a thread that already holds that
  // lock.
  m->service_->SetOnConnectionModeSaved(
      [raw = m.get()](const std::string& mode) { raw->SetConnectionMode(mode); });
  return m;
}

namespace {
// The first non-blank value wins: environment, then option, then build default. An environment
// value of spaces counts as blank, so an option "B/" then gives "B".
std::string ResolveBase(const ManagerOptions& o) {
  std::string base = base::Trimmed(o.env_relay_base_url);
  if (base.empty()) base = base::Trimmed(o.relay_base_url);
  if (base.empty()) base = std::string(DefaultRelayBaseURL());
  return TrimOneSlash(base);
}
}  // namespace

RelayManager::RelayManager(ManagerOptions opts, std::unique_ptr<Service> service)
    : service_(std::move(service)),
      no_relayer_(opts.no_relayer),
      relay_base_(ResolveBase(opts)),
      node_name_(DefaultNodeName()) {}

RelayManager::~RelayManager() { Stop(); }

// Cancels under the lock but waits outside it: poll tasks lock mu_ in their callbacks and once
// more before they finish, so waiting with the lock held would deadlock.
void RelayManager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) (*cancel_)();
    stop_tasks_();
  }
  tasks_.Close();
}

std::string RelayManager::RelayBase() {
  std::lock_guard lock(mu_);
  return ResolveRelayBaseLocked();
}

// The configured base wins; without one, the base is derived from the stored tunnel endpoint.
// Credentials that fail to load give an empty base, not an error. The caller holds mu_.
std::string RelayManager::ResolveRelayBaseLocked() {
  std::string base = TrimOneSlash(relay_base_);
  if (!base.empty()) return base;
  auto creds = service_->store().Load();
  return creds ? EndpointBaseURL(creds->relay.endpoint) : "";
}

// A second call after a successful one does nothing. The tunnel starts only when the stored
// credentials are bound and the relayer is not switched off, but the context is kept in either
// case, since binding needs it later.
base::Status RelayManager::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_) return {};
  auto [tasks_ctx, stop] = base::WithCancel(ctx);
  started_ = true;
  ctx_ = tasks_ctx;
  stop_tasks_ = stop;
  // After a failure the manager counts as not started, so Start can be tried again and the binding
  // calls answer "relay manager not started".
  auto undo = [&] {
    started_ = false;
    ctx_.reset();
  };
  auto creds = service_->store().Load();
  if (!creds) {
    undo();
    return base::Unexpected(creds.error());
  }
  // Stored credentials belong to the relay that issued them, so they are dropped before a tunnel
  // could use them. Start still succeeds with ctx_ set, which lets the user bind again at once.
  if (RelayBaseMismatch(relay_base_, creds->relay.endpoint)) {
    if (auto st = service_->store().Clear(); !st) {
      undo();
      return st;
    }
    base::Logf(
        "[relay] configured relay base changed, clearing stored credentials and "
        "requiring rebind");
    last_error_ = "relay base changed, rebinding required";
    return {};
  }
  if (!no_relayer_ && creds->Bound()) StartLocked(*ctx_);
  return {};
}

// The tunnel gets its own child context: cancel_ ends just this run, while stop_tasks_ ends the
// poll loops as well. The caller holds mu_.
void RelayManager::StartLocked(const base::Context& ctx) {
  auto [child, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  tasks_.Go([this, child = child] {
    base::Status st = service_->Run(child);
    // An error from a cancelled run is ignored. Otherwise a run ended by a restart could report a
    // refusal of its old token and wipe credentials saved since.
    if (st || child.Done()) return;
    // Only a permanent error costs the credentials; others are logged, and cancel_ stays set
    // although the run is over.
    if (IsPermanentRelayError(st.error())) {
      HandlePermanentRelayError(st.error());
    } else {
      base::Logf("[relay] stopped: %v", st.error());
    }
  });
}

// Cancels the current run without waiting for it, then starts a new one. It locks mu_ itself, so
// callers must have released it.
void RelayManager::Restart() {
  std::lock_guard lock(mu_);
  if (cancel_) {
    (*cancel_)();
    cancel_.reset();
  }
  if (ctx_) StartLocked(*ctx_);
}

// Runs on the tunnel's own task. Resetting cancel_ makes a later confirmed binding start a fresh
// tunnel, and last_error_ is set even when the file could not be removed, so the status still
// shows why binding is needed.
void RelayManager::HandlePermanentRelayError(const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (cancel_) {
      (*cancel_)();
      cancel_.reset();
    }
    if (auto st = service_->store().Clear(); !st) {
      base::Logf("[relay] clear credentials failed after permanent error: %v", st.error());
    }
    last_error_ = err.Message();
  }
  base::Logf("[relay] credentials invalidated, rebinding required: %v", err);
}

// Either token is enough, and no endpoint is required, unlike Credentials::Bound. Credentials that
// fail to load count as unbound.
bool RelayManager::QuilletBoundLocked() {
  auto creds = service_->store().Load();
  return creds && (!creds->relay.device_token.empty() || !creds->quillet.token.empty());
}

Status RelayManager::StatusLocked() {
  Status s;
  s.no_relayer = no_relayer_;
  s.quillet_bound = QuilletBoundLocked();
  s.pending_code = pending_code_;
  s.node_name = node_name_;
  s.relay_base_url = ResolveRelayBaseLocked();
  s.last_error = last_error_;
  // With the relayer off, the status stays unbound and shows no code, whatever is stored; the
  // Quillet flag and the relay base are still reported.
  if (no_relayer_) {
    s.pending_code.clear();
    return s;
  }
  auto creds = service_->store().Load();
  if (creds && creds->Bound()) {
    s.bound = true;
    s.node_id = creds->relay.node_id;
    // The name stored at binding replaces the host name, unless it is blank.
    if (!base::TrimSpace(creds->relay.node_name).empty()) s.node_name = creds->relay.node_name;
    std::string base = s.relay_base_url;
    if (base.empty()) base = EndpointBaseURL(creds->relay.endpoint);
    if (!base.empty() && !s.node_id.empty()) {
      // A base B and node id n1 give "B/n/n1/"; without a base or an id, the URL stays empty.
      s.node_url = TrimOneSlash(base) + "/n/" + s.node_id + "/";
    }
    s.pending_code.clear();
  }
  return s;
}

Status RelayManager::GetStatus() {
  std::lock_guard lock(mu_);
  return StatusLocked();
}

QuilletStatus RelayManager::QuilletStatusLocked() {
  QuilletStatus q;
  q.pending_code = quillet_pending_code_;
  q.relay_base_url = ResolveRelayBaseLocked();
  q.topup_url = q.relay_base_url;
  q.last_error = quillet_last_error_;
  q.bound = QuilletBoundLocked();
  if (q.bound) q.pending_code.clear();
  return q;
}

// Can be called repeatedly: a bound node just gets its status, and while a code is pending the
// same code is returned and no second poll starts. A load error is also kept in last_error_, so
// later status calls show it.
base::Result<Status> RelayManager::StartBinding() {
  std::lock_guard lock(mu_);
  if (no_relayer_) return StatusLocked();
  auto creds = service_->store().Load();
  if (!creds) {
    last_error_ = creds.error().Message();
    return base::Unexpected(creds.error());
  }
  if (creds->Bound()) return StatusLocked();
  if (!ctx_) return base::Unexpected(base::NewError("relay manager not started"));
  if (base::TrimSpace(pending_code_).empty()) {
    pending_code_ = GeneratePendingCode();
    pending_since_ = base::Time::Now();
  }
  StartPollingLocked(pending_code_);
  return StatusLocked();
}

// Follows StartBinding but with its own code, error and poll flag, so both bindings can be pending
// at once. It does not look at no_relayer_, and a stored device token already counts as bound.
base::Result<QuilletStatus> RelayManager::StartQuilletBinding() {
  std::lock_guard lock(mu_);
  if (!ctx_) return base::Unexpected(base::NewError("relay manager not started"));
  auto creds = service_->store().Load();
  if (!creds) {
    quillet_last_error_ = creds.error().Message();
    return base::Unexpected(creds.error());
  }
  if (!creds->relay.device_token.empty() || !creds->quillet.token.empty()) {
    return QuilletStatusLocked();
  }
  if (base::TrimSpace(quillet_pending_code_).empty()) quillet_pending_code_ = GeneratePendingCode();
  StartQuilletPollingLocked(quillet_pending_code_);
  return QuilletStatusLocked();
}

// Needs mu_ held and ctx_ set. polling_ allows one loop at a time, and the task takes copies of
// the context and code because the fields may change while it runs.
void RelayManager::StartPollingLocked(const std::string& code) {
  if (base::TrimSpace(code).empty() || polling_) return;
  polling_ = true;
  tasks_.Go([this, ctx = *ctx_, code] {
    PollCallbacks cb;
    // Saving replaces the whole record, so a Quillet token stored earlier goes with it. The status
    // is returned to the loop, which polls again if the save failed.
    cb.confirmed = [this](const BindPollResult& r) {
      Credentials c;
      c.relay = RelayCredentials{.device_token = r.device_token,
                                 .node_id = r.node_id,
                                 .node_name = r.node_name,
                                 .endpoint = r.endpoint};
      return service_->store().Save(c);
    };
    cb.failed = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      last_error_ = text;
    };
    // Empty text means the binding was confirmed; otherwise it is the final status, such as
    // "expired", and becomes the last error.
    cb.ended = [this](const std::string& text) {
      bool running = false;
      {
        std::lock_guard lock(mu_);
        pending_code_.clear();
        last_error_ = text;
        // A set cancel_ says only that a tunnel was started and not cancelled since, so its run
        // may have ended already. Restart covers both cases and is called after the block because
        // it locks mu_ itself.
        running = cancel_.has_value();
        if (text.empty() && !running && ctx_) StartLocked(*ctx_);
      }
      if (text.empty() && running) Restart();
    };
    RunBindPollLoop(ctx, code, "", cb);
    std::lock_guard lock(mu_);
    polling_ = false;
  });
}

void RelayManager::StartQuilletPollingLocked(const std::string& code) {
  if (base::TrimSpace(code).empty() || quillet_polling_) return;
  quillet_polling_ = true;
  tasks_.Go([this, ctx = *ctx_, code] {
    PollCallbacks cb;
    // Only the Quillet token is written; the relay part stays as stored, and the tunnel is not
    // touched when this binding ends.
    cb.confirmed = [this](const BindPollResult& r) {
      return service_->store().SaveQuillet(r.quillet_token);
    };
    cb.failed = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      quillet_last_error_ = text;
    };
    cb.ended = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      quillet_pending_code_.clear();
      quillet_last_error_ = text;
    };
    RunBindPollLoop(ctx, code, "quillet", cb);
    std::lock_guard lock(mu_);
    quillet_polling_ = false;
  });
}

// The first poll goes out at once, as wait starts at zero. A pending answer sets the next wait
// from the relay's own value; a failure derives it from the previous wait. Cancellation ends the
// loop without calling ended, so the pending code is kept.
void RelayManager::RunBindPollLoop(const base::Context& ctx, const std::string& code,
                                   std::string_view purpose, const PollCallbacks& cb) {
  std::chrono::milliseconds wait{0};
  auto backoff = [&wait] { return BindPollBackoff(wait); };
  for (;;) {
    if (wait > std::chrono::milliseconds(0)) {
      if (!base::SleepFor(ctx, wait)) return;
    } else if (ctx.Done()) {
      return;
    }
    // The base is looked up again for each poll. RelayBase locks mu_, so this loop must not run
    // with the lock held.
    auto r = service_->PollBindPurpose(ctx, RelayBase(), code, purpose);
    if (!r) {
      if (ctx.Done()) return;
      cb.failed(r.error().Message());
      wait = backoff();
      continue;
    }
    if (r->status == "pending") {
      wait = BindPollPendingWait(r->wait);
      continue;
    }
    // These answers are final for the code: the loop stops, and a new binding needs a new code.
    if (r->status == "claimed" || r->status == "revoked" || r->status == "expired") {
      cb.ended(r->status);
      return;
    }
    if (r->status == "confirmed") {
      // If the credentials cannot be stored, the binding is not reported as done; the error is
      // recorded and the same code is polled again.
      if (auto st = cb.confirmed(*r); !st) {
        cb.failed(st.error().Message());
        wait = backoff();
        continue;
      }
      cb.ended("");
      return;
    }
    // An unknown status is treated like a failure for timing, but no error is recorded.
    wait = backoff();
  }
}

base::Result<json::object> RelayManager::QuilletUserInfo(const base::Context& ctx,
                                                         std::string_view purpose) {
  VELNOR_ASSIGN_OR_RETURN(Credentials creds, service_->store().Load());
  return service_->FetchQuilletUserInfo(ctx, RelayBase(), purpose, creds);
}

void RelayManager::SetConnectionMode(const std::string& mode) {
  std::lock_guard lock(mu_);
  // Any mode other than "direct" and "system" means auto. kAutoProxied is a form of auto, so
  // asking for auto in that state changes nothing and leaves the tunnel running.
  NetworkState next = mode == "direct"   ? NetworkState::kDirect
                      : mode == "system" ? NetworkState::kSystem
                                         : NetworkState::kAuto;
  NetworkState cur = service_->network().state();
  if (next == cur || (next == NetworkState::kAuto && cur == NetworkState::kAutoProxied)) return;
  service_->network().SetMode(mode);
  // Idle connections were opened under the old mode and would otherwise be reused.
  service_->network().CloseIdleConnections();
  // Only a tunnel that was started is replaced. This is done inline because Restart would lock mu_
  // a second time, and a context that is already done starts nothing.
  if (cancel_) {
    (*cancel_)();
    cancel_.reset();
    if (!no_relayer_ && ctx_ && !ctx_->Done()) StartLocked(*ctx_);
  }
}

// ---- local services ----

base::Status RelayManager::RelayServiceCall(const base::Context& ctx, std::string_view method,
                                            std::string_view slug, std::string_view body,
                                            std::string_view failure) {
  VELNOR_ASSIGN_OR_RETURN(Credentials creds, service_->store().Load());
  // Token and node id are what the request needs, so the endpoint is not checked here.
  if (creds.relay.device_token.empty() || creds.relay.node_id.empty()) {
    return base::Unexpected(base::NewError("relay_not_bound"));
  }
  // Id and slug are escaped down to the unreserved characters, so a "/" inside one becomes "%2F"
  // and cannot add a path segment.
  const std::string url = TrimOneSlash(RelayBase()) + "/api/device/nodes/" +
                          boost::urls::encode(creds.relay.node_id, boost::urls::unreserved_chars) +
                          "/services/" + boost::urls::encode(slug, boost::urls::unreserved_chars);
  net::ClientRequest req{.method = std::string(method), .url = url};
  req.headers.Set("Authorization", "Bearer " + creds.relay.device_token);
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::string(body);
  }
  req.timeout = kServiceCallTimeout;
  VELNOR_ASSIGN_OR_RETURN(net::ClientResponse resp, service_->network().RoundTrip(ctx, req));
  if (resp.status < 200 || resp.status > 299) {
    // failure is a prefix: "relay_service_delete_failed_" with status 404 gives
    // "relay_service_delete_failed_404".
    return base::Unexpected(base::NewError(std::string(failure) + std::to_string(resp.status)));
  }
  return {};
}

// The relay is told first and the local record written last, so a refused registration leaves the
// stored service as it was. Slug, name and target are checked before either.
base::Result<LocalService> RelayManager::SaveService(const base::Context& ctx,
                                                     std::string_view slug, std::string_view name,
                                                     std::string_view local_url, bool enabled) {
  VELNOR_ASSIGN_OR_RETURN(LocalService svc, NormalizeLocalService(slug, name, local_url, enabled));
  VELNOR_RETURN_IF_ERROR(service_->CheckLocalServiceTarget(svc.local_url));
  VELNOR_ASSIGN_OR_RETURN(std::optional<LocalService> stored, service_->services().Get(svc.slug));
  auto body = [](bool on, const std::string& text) {
    return base::json::Write(json::object{{"enabled", on}, {"name", text}});
  };
  if (svc.enabled) {
    VELNOR_RETURN_IF_ERROR(RelayServiceCall(ctx, "PUT", svc.slug, body(true, svc.name),
                                            "relay_service_register_failed_"));
  } else if (stored && stored->enabled) {
    VELNOR_RETURN_IF_ERROR(RelayServiceCall(ctx, "PUT", svc.slug, body(false, svc.slug),
                                            "relay_service_register_failed_"));
  }
  VELNOR_RETURN_IF_ERROR(service_->services().Save(svc));
  return svc;
}

// The slug is normalized before it is checked, as in saving. The local record goes only after the
// relay has accepted the deletion; on an error it stays.
base::Status RelayManager::DeleteService(const base::Context& ctx, std::string_view slug) {
  const std::string s = NormalizeServiceSlug(slug);
  if (!ValidServiceSlug(s)) return base::Unexpected(base::NewError("invalid_service_slug"));
  VELNOR_RETURN_IF_ERROR(RelayServiceCall(ctx, "DELETE", s, "", "relay_service_delete_failed_"));
  return service_->services().Delete(s);
}

base::Result<std::vector<LocalService>> RelayManager::ListServices() {
  return service_->services().List();
}

}  // namespace velnor::relay
