// A relay on 127.0.0.1 whose answers the test scripts: bind polls (in turn, the last one
// repeated), tips and the Quillet account; it records what it was asked. For the replies the Go
// relay of testing/peers/relay does not give (end states, partial confirmations, failures).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/net/server.h"

namespace velnor::relay::testing {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
};

class ScriptedRelay {
 public:
  ScriptedRelay();
  ~ScriptedRelay();

  std::string base_url() const { return "http://" + server_->Addr(); }
  std::string addr() const { return server_->Addr(); }

  // The answers of the next bind polls; the last one answers every poll after it.
  void SetPolls(std::vector<ScriptedAnswer> answers);
  void SetTips(ScriptedAnswer answer);
  void SetUserinfo(ScriptedAnswer answer);

  int polls();
  // The raw query of every poll, tips and account request, in order.
  std::vector<std::string> poll_queries();
  std::vector<std::string> tips_queries();
  std::string userinfo_auth();
  std::string userinfo_query();

 private:
  void Serve(net::Request& req, net::Response& resp);

  std::mutex mu_;  // guards the fields below
  std::vector<ScriptedAnswer> polls_script_;
  size_t next_poll_ = 0;
  ScriptedAnswer tips_{200, "[]"};
  ScriptedAnswer userinfo_{200, "{}"};
  std::vector<std::string> poll_queries_, tips_queries_;
  std::string userinfo_auth_, userinfo_query_;
  std::unique_ptr<net::HttpServer> server_;  // last: stopped first
};

}  // namespace velnor::relay::testing
