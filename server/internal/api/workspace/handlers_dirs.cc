// The managed-directory routes: list, add, rename and remove roots, browse the local file system
// for a directory to add, and the "root.changed" event that tells every client about a change.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/workspace/workspace_routes.h"
#include "server/internal/fs/registry.h"
#include "server/internal/fs/root.h"
#include "server/internal/gitview/git.h"
#include "server/internal/gitview/worktree.h"
#include "server/internal/usecase/service.h"

namespace velnor::api {
namespace {

// 1 << 20 is 1,048,576 bytes, or 1 MiB.
constexpr uint64_t kDirBodyLimit = 1 << 20;

// Some failures are told apart by their message alone, so rewording "root not found" or "already
// exists" where they are raised changes the status that clients get.
bool Contains(const base::Error& err, std::string_view text) {
  return err.Message().find(text) != std::string::npos;
}

// The body as a JSON object; nothing when it is missing, cut off or not an object.
std::optional<boost::json::object> ReadObjectBody(net::Request& req) {
  // The limit has to be set before the read, which is what it bounds.
  req.SetMaxBodyBytes(kDirBodyLimit);
  auto body = req.ReadAll();
  if (!body) return std::nullopt;
  auto value = base::json::Parse(*body);
  if (!value || !value->is_object()) return std::nullopt;
  return value->as_object();
}

// The query's "path" when given, else the body's {"path"}; "" for a missing or bad body.
std::string ReadManagedDirPath(net::Request& req) {
  // A path in the query wins, and the body is then not read at all.
  std::string q(base::TrimSpace(req.Query("path")));
  if (!q.empty()) return q;
  auto body = ReadObjectBody(req);
  std::string path;
  // A "path" of the wrong type also ends as "", which the service refuses as a missing path.
  if (!body || !base::json::Get(*body, "path", &path)) return "";
  return std::string(base::TrimSpace(path));
}

}  // namespace

// The one JSON form of a root, used by the list, the replies to a change and the rename event.
// Keys keep the order in which they are inserted. The size, time and git keys appear only when
// their check succeeds, so a missing "is_git_repo" means unknown, while false means checked and
// not a repository.
boost::json::object ManagedDirResponse(const fs::RootInfo& root) {
  boost::json::object o;
  o["id"] = root.id;
  o["display_name"] = root.name;
  o["root_path"] = root.root_path;
  o["meta_location"] = root.EffectiveMetaLocation();
  o["created_at"] = root.created_at.Format();
  o["updated_at"] = root.updated_at.Format();
  // A root whose directory cannot be read is still described, without "size" and "mtime", so one
  // lost directory does not fail the whole list.
  if (auto info = root.StatRoot(); info) {
    o["size"] = info->size;
    o["mtime"] = base::Time::FromUnixNanos(info->mtime_ns).Format();
  }
  // Bound by the git view's own limit, not by the request.
  if (auto repo = gitview::HasRepo(base::Background(), root.root_path); repo) {
    o["is_git_repo"] = *repo;
  }
  if (auto wt = gitview::IsWorktree(root.root_path); wt) o["is_git_worktree"] = *wt;
  return o;
}

std::vector<Route> DirRoutes::Routes() {
  return {
      {"GET", "/api/dirs", Bind(this, &DirRoutes::HandleDirs)},
      {"POST", "/api/dirs", Bind(this, &DirRoutes::HandleAddDir)},
      {"DELETE", "/api/dirs", Bind(this, &DirRoutes::HandleRemoveDir)},
      {"POST", "/api/dirs/{id}/rename", Bind(this, &DirRoutes::HandleRenameDir)},
      {"GET", "/api/local_dirs", Bind(this, &DirRoutes::HandleLocalDirs)},
  };
}

// Sends one "root.changed" event to all clients. The handlers call it after the change has
// succeeded, so a refused request causes no event. Without a context it does nothing.
void BroadcastRootChanged(AppContext* app, std::string_view action, std::string_view root_id,
                          std::initializer_list<boost::json::object> extras) {
  if (app == nullptr) return;
  boost::json::object payload{{"action", action}, {"root_id", root_id}};
  for (const boost::json::object& extra : extras) {
    // Extras are merged in order and a repeated key replaces the earlier value, so an extra named
    // "action" or "root_id" would overwrite the base field.
    for (const auto& kv : extra) payload[kv.key()] = kv.value();
  }
  app->GetSessionStreamHub()->BroadcastAll(
      {.type = "root.changed", .payload = MakeJson(std::move(payload))});
}

void DirRoutes::HandleDirs(net::Request& req, net::Response& resp) {
  usecase::Service svc(deps_.app);
  auto roots = svc.ListManagedDirs(req.ctx());
  if (!roots) return RespondError(resp, 503, roots.error());
  boost::json::array out;
  for (const fs::RootInfo& r : *roots) out.push_back(ManagedDirResponse(r));
  RespondJSON(resp, 200, out);
}

void DirRoutes::HandleAddDir(net::Request& req, net::Response& resp) {
  auto body = ReadObjectBody(req);
  std::string path;
  bool create = false;
  // A missing "create" keeps its default of false; a value of the wrong type makes the whole body
  // invalid.
  if (!body || !base::json::Get(*body, "path", &path) ||
      !base::json::Get(*body, "create", &create)) {
    return RespondError(resp, 400, ErrInvalidRequest("invalid json"));
  }
  usecase::Service svc(deps_.app);
  auto root = svc.AddManagedDir(req.ctx(), path, create);
  if (!root) {
    // 409 is kept for a name already held by another root, such as adding elsewhere/proj while
    // work/proj is managed; other refusals are 400.
    return RespondError(resp, base::Is(root.error(), fs::kErrRootNameExists) ? 409 : 400,
                        root.error());
  }
  BroadcastRootChanged(deps_.app, "added", root->id);
  RespondJSON(resp, 200, ManagedDirResponse(*root));
}

void DirRoutes::HandleRenameDir(net::Request& req, net::Response& resp) {
  std::string id(base::TrimSpace(req.PathParam("id")));
  auto body = ReadObjectBody(req);
  std::string name;
  if (!body || !base::json::Get(*body, "name", &name)) {
    return RespondError(resp, 400, ErrInvalidRequest("invalid json"));
  }
  usecase::Service svc(deps_.app);
  auto renamed = svc.RenameManagedDir(req.ctx(), id, name);
  if (!renamed) {
    const base::Error& err = renamed.error();
    int status = 400;
    // The name clash has an error value of its own, but a target path that already exists is
    // recognised by its text; both are conflicts.
    if (base::Is(err, fs::kErrRootNameExists) || Contains(err, "already exists")) {
      status = 409;
    } else if (Contains(err, "root not found")) {
      status = 404;
    }
    return RespondError(resp, status, err);
  }
  // Built once, so that the event and the reply describe the root identically.
  boost::json::object dir = ManagedDirResponse(renamed->root);
  // A rename can change the id. The event carries the new one as "root_id" and the former one as
  // "old_root_id", so clients can find the entry they hold: renaming proj to Proj sends "Proj" and
  // "proj".
  BroadcastRootChanged(deps_.app, "renamed", renamed->root.id,
                       {boost::json::object{{"old_root_id", renamed->old_root_id}, {"root", dir}}});
  RespondJSON(resp, 200, dir);
}

void DirRoutes::HandleRemoveDir(net::Request& req, net::Response& resp) {
  std::string path = ReadManagedDirPath(req);
  usecase::Service svc(deps_.app);
  auto removed = svc.RemoveManagedDir(req.ctx(), path);
  if (!removed) {
    return RespondError(resp, Contains(removed.error(), "root not found") ? 404 : 400,
                        removed.error());
  }
  // The root is already unregistered here, so both the event and the reply are built from the
  // record that the removal returned.
  BroadcastRootChanged(deps_.app, "removed", removed->id);
  RespondJSON(resp, 200, ManagedDirResponse(*removed));
}

void DirRoutes::HandleLocalDirs(net::Request& req, net::Response& resp) {
  usecase::Service svc(deps_.app);
  // An empty path is passed on as it is; the service then lists the home directory.
  auto out = svc.ListLocalDirs(req.ctx(), std::string(base::TrimSpace(req.Query("path"))));
  if (!out) {
    return RespondError(resp, base::IsNotExist(out.error()) ? 404 : 400, out.error());
  }
  RespondJSON(resp, 200, usecase::ToJson(*out));
}

}  // namespace velnor::api
