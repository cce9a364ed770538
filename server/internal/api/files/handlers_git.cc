// The git routes: status, diffs, history, commit files and diffs, branches and checkout, the
// git actions, and the worktrees of a root's repository, which are created and removed as
// managed roots of their own (with "root.changed" to every client).
#include <boost/json.hpp>

#include <charconv>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/files/file_routes.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/workspace/workspace_routes.h"
#include "server/internal/usecase/service.h"

namespace velnor::api {
namespace {

// Maps HTTP requests onto usecase::Service calls and their results onto JSON replies. GET handlers
// take trimmed query parameters and answer through RespondGitRead, which turns a failure into 400.
// The git actions take a JSON body, and a well-formed request that the service fails gets 409 with
// a code naming the action. Creating or removing a worktree leaves the field checks to the
// service, answers failures with 400 and broadcasts a successful change before replying. Handlers
// keep no state between requests: each builds its own service over deps_.app.
constexpr uint64_t kGitBodyLimit = 1 << 20;

// A missing parameter and one of only spaces both come back empty, so callers need a single
// empty() test for either.
std::string Q(const net::Request& req, std::string_view name) {
  return std::string(base::TrimSpace(req.Query(name)));
}

void Bad(net::Response& resp, std::string_view text) {
  RespondError(resp, 400, ErrInvalidRequest(text));
}

// The body as one JSON object whose named members, where present, are strings.
std::optional<boost::json::object> ReadStringsBody(net::Request& req,
                                                   std::initializer_list<std::string_view> keys) {
  // The limit, 1,048,576 bytes, has to be set before ReadAll does the reading.
  req.SetMaxBodyBytes(kGitBodyLimit);
  auto body = req.ReadAll();
  // A failed read gives the same nothing as malformed JSON, so callers answer both with one 400
  // and cannot tell them apart.
  if (!body) return std::nullopt;
  auto value = base::json::Parse(*body);
  if (!value || !value->is_object()) return std::nullopt;
  std::string scratch;
  // Only the type matters here, so the values share one scratch string and are dropped. A missing
  // key passes; {"path":7} fails the whole body when path is among the keys. Members outside keys
  // are not looked at.
  for (std::string_view k : keys) {
    if (!base::json::Get(value->as_object(), k, &scratch)) return std::nullopt;
  }
  // The object is moved out because the parsed value ends with this call.
  return std::move(value->as_object());
}

// Gives an empty string for a missing member, so the ignored result of Get loses nothing once
// ReadStringsBody has checked the same key. With trim false the text is passed on exactly as the
// client sent it.
std::string Field(const boost::json::object& o, std::string_view key, bool trim = true) {
  std::string v;
  (void)base::json::Get(o, key, &v);
  return trim ? std::string(base::TrimSpace(v)) : v;
}

// Go's strconv.Atoi: an optional sign and decimal digits that fit.
std::optional<int> ParseInt(std::string_view s) {
  // std::from_chars takes a leading minus itself but not a plus, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: ec catches text without digits and values too large for int, while end
  // catches trailing text. "12x" parses as 12 with end at the x, and is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The fields of a git action's body; replies 400 itself and gives nothing when they do not do.
std::optional<usecase::GitActionInput> DecodeGitActionRequest(net::Request& req,
                                                              net::Response& resp,
                                                              bool path_required,
                                                              bool message_required) {
  // All four members are type-checked for every action, even those it does not use: a pull with
  // {"root":"proj","path":7} is refused as an invalid body.
  auto body = ReadStringsBody(req, {"root", "path", "status", "message"});
  if (!body) {
    Bad(resp, "invalid json body");
    return std::nullopt;
  }
  usecase::GitActionInput in{.root_id = Field(*body, "root"),
                             .path = Field(*body, "path"),
                             .status = Field(*body, "status"),
                             .message = Field(*body, "message")};
  // The first failed check gives the only reply, with root before path and path before message.
  // The fields are already trimmed, so a message of one space counts as missing. After an empty
  // result the caller must return without writing to resp again.
  if (in.root_id.empty()) {
    Bad(resp, "root required");
  } else if (path_required && in.path.empty()) {
    Bad(resp, "path required");
  } else if (message_required && in.message.empty()) {
    Bad(resp, "message required");
  } else {
    return in;
  }
  return std::nullopt;
}

// 409 {"error": code, "message": the failure's text}.
void RespondGitFailure(net::Response& resp, std::string_view code, const base::Error& err) {
  // The code is a fixed word that clients can branch on; the message is the error's own text and
  // varies with the cause.
  RespondJSON(resp, 409, boost::json::object{{"error", code}, {"message", err.Message()}});
}

// Shared by pull, push, commit, stage, unstage and discard, which differ here only in the code
// used on failure.
void RespondGitAction(net::Response& resp, std::string_view code,
                      const base::Result<usecase::GitActionOutput>& out) {
  if (!out) return RespondGitFailure(resp, code, out.error());
  RespondJSON(resp, 200, usecase::ToJson(*out));
}

// A GET route's reply: 200 with the record, or 400 with the failure.
template <class T>
void RespondGitRead(net::Response& resp, const base::Result<T>& out) {
  if (!out) return RespondError(resp, 400, out.error());
  // ToJson is left unqualified so that argument-dependent lookup finds the overload in the
  // namespace of T, whichever record type the route returns.
  RespondJSON(resp, 200, ToJson(*out));
}

}  // namespace

std::vector<Route> GitRoutes::Routes() {
  // A path can appear under several methods: /api/git/worktrees is listed three times, and only
  // the method separates list, create and remove.
  return {
      {"GET", "/api/git/branches", Bind(this, &GitRoutes::HandleGitBranches)},
      {"POST", "/api/git/checkout", Bind(this, &GitRoutes::HandleGitCheckout)},
      {"POST", "/api/git/commit", Bind(this, &GitRoutes::HandleGitCommit)},
      {"GET", "/api/git/commit/diff", Bind(this, &GitRoutes::HandleGitCommitDiff)},
      {"GET", "/api/git/commit/files", Bind(this, &GitRoutes::HandleGitCommitFiles)},
      {"GET", "/api/git/diff", Bind(this, &GitRoutes::HandleGitDiff)},
      {"POST", "/api/git/discard", Bind(this, &GitRoutes::HandleGitDiscard)},
      {"GET", "/api/git/history", Bind(this, &GitRoutes::HandleGitHistory)},
      {"POST", "/api/git/pull", Bind(this, &GitRoutes::HandleGitPull)},
      {"POST", "/api/git/push", Bind(this, &GitRoutes::HandleGitPush)},
      {"GET", "/api/git/related-file/diff", Bind(this, &GitRoutes::HandleGitRelatedFileDiff)},
      {"POST", "/api/git/stage", Bind(this, &GitRoutes::HandleGitStage)},
      {"GET", "/api/git/status", Bind(this, &GitRoutes::HandleGitStatus)},
      {"POST", "/api/git/unstage", Bind(this, &GitRoutes::HandleGitUnstage)},
      {"GET", "/api/git/worktrees", Bind(this, &GitRoutes::HandleGitWorktreeList)},
      {"POST", "/api/git/worktrees", Bind(this, &GitRoutes::HandleGitWorktreeCreate)},
      {"DELETE", "/api/git/worktrees", Bind(this, &GitRoutes::HandleGitWorktreeRemove)},
  };
}

void GitRoutes::HandleGitStatus(net::Request& req, net::Response& resp) {
  std::string root = Q(req, "root"), path = Q(req, "path");
  // Either one is enough: a root names a managed directory, while a path can stand alone. Only the
  // case of neither is refused here; whether a lone path is usable is decided by the service.
  if (root.empty() && path.empty()) return Bad(resp, "root or path required");
  usecase::Service svc(deps_.app);
  RespondGitRead(resp, svc.GetGitStatus(req.ctx(), root, path));
}

void GitRoutes::HandleGitDiff(net::Request& req, net::Response& resp) {
  std::string root = Q(req, "root"), path = Q(req, "path");
  if (root.empty()) return Bad(resp, "root required");
  if (path.empty()) return Bad(resp, "path required");
  usecase::Service svc(deps_.app);
  // repo_path is optional and goes to the service even when empty, unlike root and path, which are
  // required above.
  RespondGitRead(resp, svc.GetGitDiff(req.ctx(), root, Q(req, "repo_path"), path));
}

void GitRoutes::HandleGitHistory(net::Request& req, net::Response& resp) {
  std::string root = Q(req, "root"), limit_text = Q(req, "limit");
  if (root.empty()) return Bad(resp, "root required");
  // Used when limit is absent or blank. Text that is present but not a number is refused instead
  // of falling back to 10.
  int limit = 10;
  if (!limit_text.empty()) {
    auto parsed = ParseInt(limit_text);
    if (!parsed) return Bad(resp, "invalid limit");
    // Only the syntax has been checked, so a limit of 500 reaches GetGitHistory as 500.
    limit = *parsed;
  }
  usecase::Service svc(deps_.app);
  // Both commit bounds are optional and are passed on empty when the client leaves them out.
  RespondGitRead(resp, svc.GetGitHistory(req.ctx(), root, limit, Q(req, "before_commit"),
                                         Q(req, "after_commit")));
}

void GitRoutes::HandleGitCommitFiles(net::Request& req, net::Response& resp) {
  std::string root = Q(req, "root"), commit = Q(req, "commit");
  if (root.empty()) return Bad(resp, "root required");
  if (commit.empty()) return Bad(resp, "commit required");
  usecase::Service svc(deps_.app);
  RespondGitRead(resp, svc.GetGitCommitFiles(req.ctx(), root, commit));
}

void GitRoutes::HandleGitCommitDiff(net::Request& req, net::Response& resp) {
  std::string root = Q(req, "root"), commit = Q(req, "commit"), path = Q(req, "path");
  // The checks run in a fixed order, so a request lacking several parameters is told about the
  // first one only.
  if (root.empty()) return Bad(resp, "root required");
  if (commit.empty()) return Bad(resp, "commit required");
  if (path.empty()) return Bad(resp, "path required");
  usecase::Service svc(deps_.app);
  RespondGitRead(resp, svc.GetGitCommitDiff(req.ctx(), root, commit, path));
}

void GitRoutes::HandleGitRelatedFileDiff(net::Request& req, net::Response& resp) {
  std::string root = Q(req, "root"), path = Q(req, "path");
  if (root.empty()) return Bad(resp, "root required");
  if (path.empty()) return Bad(resp, "path required");
  usecase::Service svc(deps_.app);
  // Of the five values only root and path are required; repo_path, repo_kind and head may be
  // empty.
  RespondGitRead(resp, svc.GetGitRelatedFileDiff(req.ctx(), root, Q(req, "repo_path"),
                                                 Q(req, "repo_kind"), Q(req, "head"), path));
}

void GitRoutes::HandleGitBranches(net::Request& req, net::Response& resp) {
  std::string root = Q(req, "root");
  if (root.empty()) return Bad(resp, "root required");
  usecase::Service svc(deps_.app);
  RespondGitRead(resp, svc.ListGitBranches(req.ctx(), root));
}

void GitRoutes::HandleGitWorktreeList(net::Request& req, net::Response& resp) {
  std::string root = Q(req, "root");
  if (root.empty()) return Bad(resp, "root required");
  usecase::Service svc(deps_.app);
  RespondGitRead(resp, svc.ListGitWorktrees(req.ctx(), root));
}

void GitRoutes::HandleGitCheckout(net::Request& req, net::Response& resp) {
  // Reads the body directly because DecodeGitActionRequest has no branch field. The replies keep
  // the same shapes: 400 for a bad body or missing field, 409 for a failed checkout.
  auto body = ReadStringsBody(req, {"root", "branch"});
  if (!body) return Bad(resp, "invalid json body");
  std::string root = Field(*body, "root"), branch = Field(*body, "branch");
  if (root.empty()) return Bad(resp, "root required");
  if (branch.empty()) return Bad(resp, "branch required");
  usecase::Service svc(deps_.app);
  auto out = svc.CheckoutGitBranch(req.ctx(), root, branch);
  if (!out) return RespondGitFailure(resp, "git_checkout_failed", out.error());
  RespondJSON(resp, 200, usecase::ToJson(*out));
}

void GitRoutes::HandleGitPull(net::Request& req, net::Response& resp) {
  // Neither path nor message is required, and only the root is passed on, so any others in the
  // body have no effect once their types pass.
  auto in = DecodeGitActionRequest(req, resp, false, false);
  if (!in) return;
  usecase::Service svc(deps_.app);
  RespondGitAction(resp, "git_pull_failed", svc.GitPull(req.ctx(), {.root_id = in->root_id}));
}

void GitRoutes::HandleGitPush(net::Request& req, net::Response& resp) {
  auto in = DecodeGitActionRequest(req, resp, false, false);
  if (!in) return;
  usecase::Service svc(deps_.app);
  RespondGitAction(resp, "git_push_failed", svc.GitPush(req.ctx(), {.root_id = in->root_id}));
}

void GitRoutes::HandleGitCommit(net::Request& req, net::Response& resp) {
  // The message is required and arrives trimmed at its ends, but line breaks inside it are kept
  // and left for the service to judge.
  auto in = DecodeGitActionRequest(req, resp, false, true);
  if (!in) return;
  usecase::Service svc(deps_.app);
  RespondGitAction(resp, "git_commit_failed",
                   svc.GitCommit(req.ctx(), {.root_id = in->root_id, .message = in->message}));
}

void GitRoutes::HandleGitStage(net::Request& req, net::Response& resp) {
  // The path is required; a message in the body is ignored.
  auto in = DecodeGitActionRequest(req, resp, true, false);
  if (!in) return;
  usecase::Service svc(deps_.app);
  RespondGitAction(resp, "git_stage_failed",
                   svc.GitStagePath(req.ctx(), {.root_id = in->root_id, .path = in->path}));
}

void GitRoutes::HandleGitUnstage(net::Request& req, net::Response& resp) {
  auto in = DecodeGitActionRequest(req, resp, true, false);
  if (!in) return;
  usecase::Service svc(deps_.app);
  RespondGitAction(resp, "git_unstage_failed",
                   svc.GitUnstagePath(req.ctx(), {.root_id = in->root_id, .path = in->path}));
}

void GitRoutes::HandleGitDiscard(net::Request& req, net::Response& resp) {
  auto in = DecodeGitActionRequest(req, resp, true, false);
  if (!in) return;
  usecase::Service svc(deps_.app);
  RespondGitAction(
      resp, "git_discard_failed",
      svc.GitDiscardPath(req.ctx(),
                         {.root_id = in->root_id, .path = in->path, .status = in->status}));
}

void GitRoutes::HandleGitWorktreeCreate(net::Request& req, net::Response& resp) {
  auto body = ReadStringsBody(req, {"root", "parent_path", "name", "branch_mode", "branch"});
  if (!body) return Bad(resp, "invalid json");
  usecase::Service svc(deps_.app);
  // The fields go untrimmed and unchecked, so errors about missing or bad values come from the
  // service. register_root asks it to make the new worktree a managed root as well.
  auto root = svc.CreateGitWorktree(req.ctx(), {.root_id = Field(*body, "root", false),
                                                .parent_path = Field(*body, "parent_path", false),
                                                .name = Field(*body, "name", false),
                                                .branch_mode = Field(*body, "branch_mode", false),
                                                .branch = Field(*body, "branch", false),
                                                .register_root = true});
  if (!root) return RespondError(resp, 400, root.error());
  // Reached only on success, so a refused request sends no event. The id comes from the created
  // root, since the request carries only a name.
  BroadcastRootChanged(deps_.app, "added", root->id);
  RespondJSON(resp, 200, ManagedDirResponse(*root));
}

void GitRoutes::HandleGitWorktreeRemove(net::Request& req, net::Response& resp) {
  auto body = ReadStringsBody(req, {"root"});
  if (!body) return Bad(resp, "invalid json");
  usecase::Service svc(deps_.app);
  // As in creation, the root goes untrimmed and unchecked to the service.
  auto removed = svc.RemoveGitWorktree(req.ctx(), Field(*body, "root", false));
  if (!removed) return RespondError(resp, 400, removed.error());
  // The result still describes the root after its removal, which supplies both the id for the
  // event and the record for the reply.
  BroadcastRootChanged(deps_.app, "removed", removed->id);
  RespondJSON(resp, 200, ManagedDirResponse(*removed));
}

}  // namespace velnor::api
