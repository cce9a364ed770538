// The composer's routes: completion candidates of one kind, and saving and deleting a prompt.
#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/workspace/workspace_routes.h"
#include "server/internal/usecase/service.h"

namespace velnor::api {
namespace {

// 1,048,576 bytes for the whole body, JSON punctuation included.
constexpr uint64_t kPromptBodyLimit = 1 << 20;

// The body's "text"; nothing for a body that does not decode (also one cut off at 1 MiB).
std::optional<std::string> ReadPromptText(net::Request& req) {
  auto body = ReadBodyObject(req, kPromptBodyLimit);
  std::string text;
  // A missing "text" is not a decoding failure: it comes back as "" and the service answers
  // "prompt text required".
  if (!body || !base::json::Get(*body, "text", &text)) return std::nullopt;
  return text;
}

// Both prompt routes: decode the body, make the change, answer {"items"}.
template <class Change>
void RespondPromptChange(net::Request& req, net::Response& resp, Change change) {
  // The change runs only on a decoded text and returns either the new list or an error. Both kinds
  // of failure are 400: a bad body gets the fixed message, a refused change its own.
  auto text = ReadPromptText(req);
  if (!text) return RespondError(resp, 400, ErrInvalidRequest("invalid prompt payload"));
  auto out = change(*text);
  if (!out) return RespondError(resp, 400, out.error());
  RespondJSON(resp, 200, usecase::ToJson(*out));
}

}  // namespace

std::vector<Route> PromptRoutes::Routes() {
  return {
      {"GET", "/api/candidates", Bind(this, &PromptRoutes::HandleCandidates)},
      {"POST", "/api/prompts", Bind(this, &PromptRoutes::HandlePromptSave)},
      {"DELETE", "/api/prompts", Bind(this, &PromptRoutes::HandlePromptDelete)},
  };
}

void PromptRoutes::HandleCandidates(net::Request& req, net::Response& resp) {
  // Root, type and agent are identifiers, so stray spaces around them are dropped. The search text
  // "q" is passed on untouched.
  auto trimmed = [&](std::string_view name) { return base::Trimmed(req.Query(name)); };
  usecase::Service svc(deps_.app);
  auto items = svc.SearchCandidates(req.ctx(), trimmed("root"), trimmed("type"), req.Query("q"),
                                    trimmed("agent"));
  if (!items) {
    // The missing root is recognised by its message text, so rewording that error would turn this
    // 404 into a 400.
    const bool missing_root = items.error().Message().find("root not found") != std::string::npos;
    return RespondError(resp, missing_root ? 404 : 400, items.error());
  }
  // Starts as an array, so a search without matches answers [] and not null.
  boost::json::array out;
  out.reserve(items->size());
  for (const usecase::CandidateItem& it : *items) out.push_back(usecase::ToJson(it));
  RespondJSON(resp, 200, out);
}

void PromptRoutes::HandlePromptSave(net::Request& req, net::Response& resp) {
  // The lambda may capture the request by reference because it is called before
  // RespondPromptChange returns.
  RespondPromptChange(req, resp, [&](const std::string& text) {
    return usecase::Service(deps_.app).SavePrompt(req.ctx(), text);
  });
}

void PromptRoutes::HandlePromptDelete(net::Request& req, net::Response& resp) {
  // The prompt is identified by its text, sent in the body just as for saving.
  RespondPromptChange(req, resp, [&](const std::string& text) {
    return usecase::Service(deps_.app).DeletePrompt(req.ctx(), text);
  });
}

}  // namespace velnor::api
