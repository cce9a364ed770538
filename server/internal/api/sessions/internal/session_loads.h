// The first read of a session whose record is not cached yet (right after a start, a long
// session's log takes a while to load) is done once for all its readers: the readers that come
// meanwhile wait at a gate, holding no handler thread, and go on once the one load has ended.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/executor.h"
#include "lib/net/http.h"

namespace velnor::api {

class AppContext;

class SessionLoads {
 public:
  // app is borrowed and may be null (no gates then); it must outlive this.
  explicit SessionLoads(AppContext* app);
  // Waits for the loads in progress, then lets their readers go on.
  ~SessionLoads();
  SessionLoads(const SessionLoads&) = delete;
  SessionLoads& operator=(const SessionLoads&) = delete;

  // The gate of a read of the root's session (never waits, for the server's look at a request's
  // head): none when the session's record is cached already; else the reader waits for one load
  // of it, which the first reader to wait starts, and goes on once that load has ended, whether
  // it succeeded or not (the reader then reads as ever: from the cache, or meeting the failure
  // itself).
  net::Gate GateFor(const std::string& root_id, const std::string& key);

 private:
  using Key = std::pair<std::string, std::string>;  // root id, session key
  void Wait(const Key& k, net::GateOpener open);
  void Load(const Key& k);
  // Lets every reader waiting for k go on.
  void Release(const Key& k);

  AppContext* const app_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;  // guards waiting_
  // The readers of each session being loaded; an entry exists exactly while its load is queued
  // or runs.
  std::map<Key, std::vector<net::GateOpener>> waiting_;
  // Last: destroyed first, so that the loads end while everything they use is still there.
  base::ThreadPool pool_;
};

}  // namespace velnor::api
