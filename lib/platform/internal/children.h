// What the process layer and the orphan reaper share: the children that a Process collects
// itself (the reaper leaves them alone), and the tag by which a tree finds its members that
// were reparented to this process.
#pragma once

#include <sys/types.h>

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/procinfo.h"

namespace velnor::platform::internal {

// The environment variable that carries a child's tree tag to everything it starts.
inline constexpr std::string_view kTreeTagVar = "VELNOR_PROCESS_TREE";

// A tag no other tree of this process has: "<this process's id>-<n>".
std::string NewTreeTag();

// Held shared from a child's start until it is registered with OwnChild, exclusively by the
// reaper: so the reaper never takes a fresh child for an orphan.
std::shared_mutex& StartGate();
// A Process now waits for pid itself.
void OwnChild(pid_t pid);
// It no longer does (collected it, or went away before the child ended).
void DisownChild(pid_t pid);
bool IsOwnedChild(pid_t pid);

// The live processes of table that are children of this process and carry tag in their
// environment (with the service as their subreaper, the descendants whose parents ended land
// here), and every descendant of theirs in table. *unsettled (when given) is set when a child
// could not be told apart: it stayed in the middle of an exec for the whole look, or ended
// while it was looked at, so that its children are this process's now; a caller that must not
// miss a member then lists the processes again.
std::vector<pid_t> TaggedChildren(const std::vector<ProcessEntry>& table, std::string_view tag,
                                  bool* unsettled = nullptr);

}  // namespace velnor::platform::internal
