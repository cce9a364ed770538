/*
 * Holds what is known of one agent session and delivers its updates. One reader-writer lock guards
 * the data, a second mutex makes handler calls run one at a time, and a third with a condition
 * variable counts request deliveries still under way. Getters return copies, so callers hold no
 * reference into guarded data. Token counters kept from the previous prompt turn running totals
 * into figures for each turn.
 */
#include <algorithm>

#include "server/internal/agent/acp/internal/process.h"

namespace velnor::agent::acp {

namespace acplib = ::velnor::acp;

void SessionState::SetOnUpdate(SessionUpdateHandler h) {
  std::unique_lock lock(mu_);
  on_update_ = std::move(h);
}

bool SessionState::HasHandler() const {
  std::shared_lock lock(mu_);
  return static_cast<bool>(on_update_);
}

// deliver_mu_ is held through the call, so two deliveries never overlap. mu_ is released before
// it, so the handler may use the getters and setters here. A handler replaced meanwhile takes
// effect from the next delivery.
void SessionState::Deliver(const SessionUpdate& u) {
  std::lock_guard deliver(deliver_mu_);
  SessionUpdateHandler h;
  {
    std::shared_lock lock(mu_);
    h = on_update_;
  }
  if (h) h(u);
}

// Each call needs a matching EndRequestDelivery, and must come before a waiter checks the count,
// or the waiter sees zero and returns early.
void SessionState::BeginRequestDelivery() {
  std::lock_guard lock(requests_mu_);
  ++requests_;
}

void SessionState::EndRequestDelivery() {
  std::lock_guard lock(requests_mu_);
  if (--requests_ == 0) requests_cv_.notify_all();
}

// Returns at once when nothing is under way. There is no timeout, so an unmatched begin blocks the
// caller for good.
void SessionState::WaitRequestDeliveries() {
  std::unique_lock lock(requests_mu_);
  requests_cv_.wait(lock, [&] { return requests_ == 0; });
}

void SessionState::SetModels(std::optional<acplib::SessionModelState> m) {
  std::unique_lock lock(mu_);
  models_ = std::move(m);
}

std::optional<acplib::SessionModelState> SessionState::Models() const {
  std::shared_lock lock(mu_);
  return models_;
}

void SessionState::SetModes(std::optional<acplib::SessionModeState> m) {
  std::unique_lock lock(mu_);
  modes_ = std::move(m);
}

std::optional<acplib::SessionModeState> SessionState::Modes() const {
  std::shared_lock lock(mu_);
  return modes_;
}

void SessionState::SetCurrentModelID(const std::string& id) {
  std::unique_lock lock(mu_);
  // Without a model state the id is dropped; no state is created for it. SetCurrentModeID does the
  // same.
  if (models_) models_->current_model_id = id;
}

void SessionState::SetCurrentModeID(const std::string& id) {
  std::unique_lock lock(mu_);
  if (modes_) modes_->current_mode_id = id;
}

void SessionState::SetConfigOptions(std::vector<acplib::SessionConfigOption> o) {
  std::unique_lock lock(mu_);
  config_options_ = std::move(o);
}

std::vector<acplib::SessionConfigOption> SessionState::ConfigOptions() const {
  std::shared_lock lock(mu_);
  return config_options_;
}

void SessionState::SetCommands(std::vector<acplib::AvailableCommand> c) {
  std::unique_lock lock(mu_);
  commands_ = std::move(c);
}

std::vector<acplib::AvailableCommand> SessionState::Commands() const {
  std::shared_lock lock(mu_);
  return commands_;
}

types::ContextWindow SessionState::ContextWindow() const {
  std::shared_lock lock(mu_);
  return context_window_;
}

void SessionState::SetUsageUpdate(int64_t used, int64_t size) {
  std::unique_lock lock(mu_);
  // A size of zero or less keeps the window size already known, while a negative used count
  // becomes 0.
  if (size > 0) context_window_.model_context_window = size;
  context_window_.total_tokens = std::max<int64_t>(used, 0);
  context_usage_update_seen_ = true;
}

void SessionState::SetPromptTotal(int64_t total) {
  std::unique_lock lock(mu_);
  // Once a usage report has come, prompt totals are ignored: after a report of 5000, an answer's
  // total of 9000 leaves 5000.
  if (context_usage_update_seen_) return;
  context_window_.total_tokens = std::max<int64_t>(total, 0);
}

// Counters of 1000/50 followed by 1500/80 give 500/30 for the second turn. A missing usage leaves
// the stored counters untouched.
std::optional<types::TokenUsage> SessionState::TokenUsageForPrompt(
    const std::string& agent_name, const std::optional<acplib::Usage>& usage) {
  if (!usage) return std::nullopt;
  auto non_negative = [](int64_t v) { return std::max<int64_t>(v, 0); };
  CumulativeTokenUsage now{
      .input_tokens = non_negative(usage->input_tokens),
      .output_tokens = non_negative(usage->output_tokens),
      .cache_read_tokens = non_negative(usage->cached_read_tokens.value_or(0)),
      .cache_write_tokens = non_negative(usage->cached_write_tokens.value_or(0)),
  };
  // Stays all zero for the agent excepted below, so its counts pass through unchanged.
  CumulativeTokenUsage prev;
  // This agent reports each turn's own counts rather than running totals.
  if (agent_name != "dsh") {
    std::unique_lock lock(mu_);
    prev = last_usage_;
    last_usage_ = now;
  }
  // A count below the previous one means the agent started counting afresh.
  auto delta = [](int64_t x, int64_t p) { return x < p ? x : x - p; };
  types::TokenUsage out;
  out.input_tokens = delta(now.input_tokens, prev.input_tokens);
  out.output_tokens = delta(now.output_tokens, prev.output_tokens);
  if (usage->cached_read_tokens) {
    const int64_t c = delta(now.cache_read_tokens, prev.cache_read_tokens);
    out.cache_read_tokens = c;
    // Input is raised to at least the cached part: growth of 300 with 800 cache reads gives 800.
    out.input_tokens = std::max(out.input_tokens, c);
  }
  if (usage->cached_write_tokens) {
    const int64_t c = delta(now.cache_write_tokens, prev.cache_write_tokens);
    out.cache_write_tokens = c;
    out.input_tokens = std::max(out.input_tokens, c);
  }
  // The cache tests ask for presence, not value, so a reported cache count of 0 still yields a
  // usage.
  if (out.input_tokens == 0 && out.output_tokens == 0 && !out.cache_read_tokens &&
      !out.cache_write_tokens) {
    return std::nullopt;
  }
  return out;
}

}  // namespace velnor::agent::acp
