// The routes of files and git: the tree, file reads, edits, uploads and operations; the git
// view, its actions and worktrees.
#pragma once

#include <vector>

#include "lib/net/http.h"
#include "server/internal/api/http/route.h"

namespace velnor::api {

class AppContext;
class Protection;

class FileRoutes {
 public:
  struct Deps {
    AppContext* app = nullptr;  // borrowed, may be null: the routes answer 503
    // Borrowed: the protection of the file read and upload, which check proofs themselves.
    const Protection* protection = nullptr;
  };
  explicit FileRoutes(Deps deps) : deps_(deps) {}

  // This must outlive them.
  std::vector<Route> Routes();

 private:
  void HandleTree(net::Request& req, net::Response& resp);
  // Not wrapped: with edit=1 it runs HandleEditableFile through the protection, otherwise it
  // checks the request proof itself (raw bytes go out unencrypted).
  void HandleFile(net::Request& req, net::Response& resp);
  void HandleEditableFile(net::Request& req, net::Response& resp);
  void HandleFileSave(net::Request& req, net::Response& resp);
  void HandleFileCreate(net::Request& req, net::Response& resp);
  void HandleFileOperation(net::Request& req, net::Response& resp);
  // Not wrapped: checks the request proof itself (the multipart body is not encrypted).
  void HandleUpload(net::Request& req, net::Response& resp);

  const Deps deps_;
};

class GitRoutes {
 public:
  explicit GitRoutes(AppDeps deps) : deps_(deps) {}

  // This must outlive them.
  std::vector<Route> Routes();

 private:
  void HandleGitStatus(net::Request& req, net::Response& resp);
  void HandleGitDiff(net::Request& req, net::Response& resp);
  void HandleGitHistory(net::Request& req, net::Response& resp);
  void HandleGitCommitFiles(net::Request& req, net::Response& resp);
  void HandleGitCommitDiff(net::Request& req, net::Response& resp);
  void HandleGitRelatedFileDiff(net::Request& req, net::Response& resp);
  void HandleGitBranches(net::Request& req, net::Response& resp);
  void HandleGitWorktreeList(net::Request& req, net::Response& resp);
  void HandleGitCheckout(net::Request& req, net::Response& resp);
  void HandleGitPull(net::Request& req, net::Response& resp);
  void HandleGitPush(net::Request& req, net::Response& resp);
  void HandleGitCommit(net::Request& req, net::Response& resp);
  void HandleGitStage(net::Request& req, net::Response& resp);
  void HandleGitUnstage(net::Request& req, net::Response& resp);
  void HandleGitDiscard(net::Request& req, net::Response& resp);
  void HandleGitWorktreeCreate(net::Request& req, net::Response& resp);
  void HandleGitWorktreeRemove(net::Request& req, net::Response& resp);

  const AppDeps deps_;
};

}  // namespace velnor::api
