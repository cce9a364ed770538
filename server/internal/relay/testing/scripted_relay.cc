/*
 * Answers relay requests from replies set in advance by the test. The test thread sets answers and
 * reads records while the server's thread runs Serve, so both sides take mu_. Serve records the
 * request and copies the matching answer under the lock, then fills the response after releasing
 * it.
 */
#include "server/internal/relay/testing/scripted_relay.h"

#include <cstdlib>

namespace velnor::relay::testing {

ScriptedRelay::ScriptedRelay() {
  // Port 0 lets the system pick a free port, so tests can run side by side. A constructor can't
  // return an error, hence the aborts.
  auto s = net::HttpServer::Listen("127.0.0.1:0", net::ServerOptions{.io_threads = 1});
  if (!s) std::abort();
  server_ = std::move(*s);
  if (!server_->Start([this](net::Request& req, net::Response& resp) { Serve(req, resp); })) {
    std::abort();
  }
}

// The handler uses this object's members, so the server has to go before they do.
ScriptedRelay::~ScriptedRelay() { server_.reset(); }

// Restarts the script but keeps the recorded queries, so polls() goes on counting across scripts.
void ScriptedRelay::SetPolls(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mu_);
  polls_script_ = std::move(answers);
  next_poll_ = 0;
}

void ScriptedRelay::SetTips(ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  tips_ = std::move(answer);
}

void ScriptedRelay::SetUserinfo(ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  userinfo_ = std::move(answer);
}

int ScriptedRelay::polls() {
  std::lock_guard lock(mu_);
  return static_cast<int>(poll_queries_.size());
}

std::vector<std::string> ScriptedRelay::poll_queries() {
  std::lock_guard lock(mu_);
  return poll_queries_;
}

std::vector<std::string> ScriptedRelay::tips_queries() {
  std::lock_guard lock(mu_);
  return tips_queries_;
}

std::string ScriptedRelay::userinfo_auth() {
  std::lock_guard lock(mu_);
  return userinfo_auth_;
}

std::string ScriptedRelay::userinfo_query() {
  std::lock_guard lock(mu_);
  return userinfo_query_;
}

void ScriptedRelay::Serve(net::Request& req, net::Response& resp) {
  // Stays 404 for an unknown path and for a poll while no script is set.
  ScriptedAnswer a{404, ""};
  {
    std::lock_guard lock(mu_);
    if (req.path() == "/api/bind/poll") {
      poll_queries_.push_back(req.raw_query());
      if (!polls_script_.empty()) {
        // The index is capped at the last answer: with two answers, four polls get entries 0, 1, 1
        // and 1.
        a = polls_script_[std::min(next_poll_, polls_script_.size() - 1)];
        ++next_poll_;
      }
    } else if (req.path() == "/api/tips") {
      tips_queries_.push_back(req.raw_query());
      a = tips_;
    } else if (req.path() == "/api/quillet/userinfo") {
      userinfo_auth_ = req.Header("Authorization");
      userinfo_query_ = req.raw_query();
      a = userinfo_;
    }
  }
  resp.SetStatus(a.status);
  if (!a.body.empty()) resp.SetHeader("Content-Type", "application/json");
  resp.SetBody(std::move(a.body));
}

}  // namespace velnor::relay::testing
