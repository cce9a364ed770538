/*
 * Keeps a list of tips in memory and renews it from the relay on a thread of its own. Start runs
 * or schedules the first Refresh; each Refresh calls Fetch, which asks the relay and passes the
 * body to ParseTips. Only the result is stored under mu_, and readers take copies under a shared
 * lock. A failed fetch changes the error text and leaves the list as it was.
 */
#include "server/internal/relay/tips.h"

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"

namespace velnor::relay {

RelayTipsService::~RelayTipsService() {
  // Cancelling comes first because the loop ends only when its sleep is cut short; a join alone
  // would block.
  stop_();
  if (loop_.joinable()) loop_.join();
}

void RelayTipsService::Start(const base::Context& ctx, bool background) {
  if (manager_ == nullptr) return;
  auto [loop_ctx, stop] = base::WithCancel(ctx);
  stop_ = stop;
  // In the foreground case the first fetch is finished when Start returns, so Get() already
  // reflects it.
  if (!background) Refresh(loop_ctx);
  loop_ = std::jthread([this, loop_ctx = loop_ctx, background] {
    if (background) Refresh(loop_ctx);
    while (base::SleepFor(loop_ctx, kTipsInterval)) Refresh(loop_ctx);
  });
}

std::vector<Tip> RelayTipsService::Get() const {
  std::shared_lock lock(mu_);
  return current_;
}

std::string RelayTipsService::LastError() const {
  std::shared_lock lock(mu_);
  return last_err_;
}

void RelayTipsService::Refresh(const base::Context& ctx) {
  // Fetched before locking, so readers are not held up while the relay is slow.
  auto tips = Fetch(ctx);
  std::unique_lock lock(mu_);
  last_sync_ = base::Time::Now();
  if (!tips) {
    last_err_ = tips.error().Message();
    return;
  }
  last_err_.clear();
  current_ = std::move(*tips);
}

base::Result<std::vector<Tip>> RelayTipsService::Fetch(const base::Context& ctx) {
  if (manager_ == nullptr) return std::vector<Tip>{};
  const Status status = manager_->GetStatus();
  // Having no relay is a success with no tips, so Refresh clears an earlier list and error.
  if (status.no_relayer || base::TrimSpace(status.relay_base_url).empty()) {
    return std::vector<Tip>{};
  }
  VELNOR_ASSIGN_OR_RETURN(std::string url, BuildTipsURL(status.relay_base_url, status.node_id));
  net::ClientRequest req{.method = "GET", .url = url};
  VELNOR_RETURN_IF_ERROR(AttachDeviceID(manager_->service().state_dir(), req.headers));
  req.timeout = kTipsTimeout;
  VELNOR_ASSIGN_OR_RETURN(net::ClientResponse resp,
                          manager_->service().network().RoundTrip(ctx, req));
  if (resp.status == 204 || resp.status == 404) return std::vector<Tip>{};
  if (resp.status < 200 || resp.status > 299) {
    std::string reason =
        resp.reason.empty() ? std::string(net::StatusText(resp.status)) : resp.reason;
    std::string_view body = resp.body;
    // The cut comes before the trim: two spaces, 1022 "x" and four "y" leave just the 1022 "x" in
    // the message.
    body = body.substr(0, std::min<size_t>(1024, body.size()));
    return base::Unexpected(base::Errorf("relay tips failed: %s %s",
                                         std::to_string(resp.status) + " " + reason,
                                         std::string(base::TrimSpace(body))));
  }
  return ParseTips(resp.body);
}

base::Result<std::vector<Tip>> ParseTips(std::string_view body) {
  std::vector<Tip> out;
  if (base::TrimSpace(body).empty()) return out;
  VELNOR_ASSIGN_OR_RETURN(boost::json::value v, base::json::Parse(body));
  std::vector<Tip> all;
  if (v.is_null()) return out;
  if (v.is_array()) {
    for (const auto& item : v.as_array()) {
      Tip t;
      // An item that can't be read fails the whole body, whereas one with a blank id or title is
      // merely dropped below.
      VELNOR_RETURN_IF_ERROR(FromJson(item, &t));
      all.push_back(std::move(t));
    }
  } else {
    Tip t;
    VELNOR_RETURN_IF_ERROR(FromJson(v, &t));
    all.push_back(std::move(t));
  }
  for (Tip& t : all) {
    if (base::TrimSpace(t.id).empty() || base::TrimSpace(t.title).empty()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace velnor::relay
