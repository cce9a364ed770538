// Naming the sessions that wrote a file in copies of its file-meta entries.
#include "server/internal/api/usecase/internal/internal.h"

namespace velnor::api::usecase::internal {

std::vector<fs::FileMetaEntry> FillFileMetaSessionInfo(const base::Context& ctx, Registry* registry,
                                                       const std::string& root_id,
                                                       std::vector<fs::FileMetaEntry> entries) {
  if (entries.empty() || registry == nullptr) return entries;
  auto store = registry->GetSessionManager(root_id);
  if (!store) return entries;
  for (fs::FileMetaEntry& e : entries) {
    // No lookup for an entry that names no session or has both fields already. With one missing,
    // the session is loaded and only the empty field is filled.
    if (e.source_session.empty() || (!e.session_name.empty() && !e.agent.empty())) continue;
    auto s = (*store)->Get(ctx, e.source_session);
    // A failed lookup or null session skips just this entry; the others are still filled.
    if (!s || !*s) continue;
    if (e.session_name.empty()) e.session_name = (*s)->name;
    if (e.agent.empty()) e.agent = session::InferAgentFromSession(s->get());
  }
  return entries;
}

}  // namespace velnor::api::usecase::internal
