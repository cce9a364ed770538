// The routes of chat sessions: lists, reads, renames, pins and deletions; imports from the
// agents' own records, forks, edits and HTTP messages.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/time.h"
#include "lib/net/http.h"
#include "server/internal/api/http/route.h"

namespace velnor::api {

class AppContext;
class SessionLoads;
class TurnSubmitter;

class SessionRoutes {
 public:
  struct Deps {
    AppContext* app = nullptr;  // borrowed, may be null: the routes answer 503
    // Borrowed, may be null (edits and messages then answer 503): the owner of the sessions'
    // turns, which runs the turns of session edits and HTTP messages.
    TurnSubmitter* turns = nullptr;
    // How an edit waits for the running reply to stop: every edit_poll up to edit_timeout,
    // both read on clock (the wall clock when empty), sleeping through edit_sleep (a
    // cancellable sleep on the wall clock when empty).
    std::function<base::Time()> clock;
    base::Duration edit_poll = std::chrono::milliseconds(50);
    base::Duration edit_timeout = std::chrono::seconds(45);
    std::function<bool(const base::Context& ctx, base::Duration d)> edit_sleep;
  };
  explicit SessionRoutes(Deps deps);
  ~SessionRoutes();

  // This must outlive them.
  std::vector<Route> Routes();

 private:
  void HandleSessions(net::Request& req, net::Response& resp);
  void HandleSessionChildren(net::Request& req, net::Response& resp);
  void HandleReplyingSessions(net::Request& req, net::Response& resp);
  void HandleSessionSearch(net::Request& req, net::Response& resp);
  void HandleSessionGet(net::Request& req, net::Response& resp);
  void HandleSessionLogPathGet(net::Request& req, net::Response& resp);
  void HandleSessionToolCallGet(net::Request& req, net::Response& resp);
  void HandleSessionRelatedFilesGet(net::Request& req, net::Response& resp);
  void HandleSessionRelatedFilesDelete(net::Request& req, net::Response& resp);
  void HandleSessionRename(net::Request& req, net::Response& resp);
  void HandleSessionDetach(net::Request& req, net::Response& resp);
  void HandleSessionPin(net::Request& req, net::Response& resp);
  void HandleSessionDelete(net::Request& req, net::Response& resp);
  // POST /api/sessions/{key}/sync: the read of one session after a full rescan of the agent's
  // own record of it.
  void HandleSessionSync(net::Request& req, net::Response& resp);

  // handlers_sessions_change.cc
  void HandleExternalSessionsList(net::Request& req, net::Response& resp);
  void HandleExternalSessionImport(net::Request& req, net::Response& resp);
  void HandleExternalSessionImportBatch(net::Request& req, net::Response& resp);
  void HandleSessionFork(net::Request& req, net::Response& resp);

  // handlers_sessions_edit.cc
  // Stops the running reply, cuts the history before the latest user message and sends the new
  // text in its place; 202 once the new turn is handed to the runner.
  void HandleSessionEdit(net::Request& req, net::Response& resp);
  // One user message to an open chat session, queued while a turn runs; 202.
  void HandleSessionUserMessage(net::Request& req, net::Response& resp);

  const Deps deps_;
  // The one load of a session that its first readers wait for (the GET of one session).
  std::unique_ptr<SessionLoads> loads_;
};

}  // namespace velnor::api
