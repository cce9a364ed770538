// The JSON shapes in which the session handlers answer: the full session, the list item and the
// item of a session found in an agent's own history. Every key is always written; a missing
// optional record is null. The shell a command session reports comes from its own records, else
// from the configured shells.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <vector>

#include "lib/net/http.h"
#include "server/internal/agent/config.h"
#include "server/internal/agent/types/catalog.h"
#include "server/internal/agent/types/importer.h"
#include "server/internal/session/records.h"

namespace velnor::api {

class LogTextMarks;

// The full session: its exchanges, then the running turn's user message (pending, with seq 0)
// when there is one; the auxiliary records of seqs above 0; the context window. A missing
// session gives {}. The texts kept in the session's log are read whole into it, or, given marks,
// marked there for the reply to write them from the log.
boost::json::object SessionResponse(const session::Session* s, const session::Exchange* pending,
                                    const agent::types::ContextWindow& window,
                                    const session::AuxBySeq* aux,
                                    const std::vector<agent::Shell>& shells,
                                    LogTextMarks* marks = nullptr);
// Answers 200 with SessionResponse as RespondJSON writes it; a session with texts in its log is
// streamed, those texts read from the log as the body goes out (RespondJSONWithLogTexts).
void RespondSession(net::Response& resp, const session::Session* s,
                    const session::Exchange* pending, const agent::types::ContextWindow& window,
                    const session::AuxBySeq* aux, const std::vector<agent::Shell>& shells);
// The list item (no exchanges); a missing session gives {}.
boost::json::object SessionListResponse(const session::Session* s,
                                        const std::vector<agent::Shell>& shells);
// The list item written as JSON text at the end of out: the bytes of SessionListResponse(&s,
// shells) as the replies write it (HTML-safe), with a last key "root_id" when root_id is given,
// without building the value first (a page of the list is written this way).
void AppendSessionListItem(std::string* out, const session::Session& s,
                           const std::vector<agent::Shell>& shells,
                           const std::string* root_id = nullptr);
// A JSON array of such items.
void AppendSessionListItems(std::string* out, const std::vector<session::SessionPtr>& sessions,
                            const std::vector<agent::Shell>& shells,
                            const std::string* root_id = nullptr);
// The item of a session of an agent's own history.
boost::json::object ExternalSessionListResponse(const agent::types::ExternalSessionSummary& s);

// A command session's shell: its stored shell, else the first configured shell that resolves
// here, else "pwsh" or "powershell.exe" from the search path, else "cmd.exe". "" for every other
// session type (compared exactly).
std::string CommandShellForSession(const session::Session& s,
                                   const std::vector<agent::Shell>& shells);
// The same, preferring the shell of the newest finished user command among the records.
std::string CommandShellForResponse(const session::Session& s, const session::AuxBySeq* aux,
                                    const std::vector<agent::Shell>& shells);

}  // namespace velnor::api
