// Who is at the other end of a local TCP connection, and the descriptor budget of a server.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "lib/base/errors.h"

namespace velnor::platform {

// The user id that owns the peer's socket of a TCP connection over the loopback interface,
// asked of the kernel afresh on every call (Linux: sock_diag netlink). local and remote are this
// side's addresses as "127.0.0.1:7331" or "[::1]:7331". Fails when the kernel does not know the
// socket (the peer has gone), and for a socket that no process holds any more (a closed one in
// TIME_WAIT, whose owner the kernel no longer records), so that a caller refusing unknown peers
// never mistakes such a socket for root's.
base::Result<uid_t> LoopbackPeerUid(std::string_view local, std::string_view remote);

// The user id that owns the listener at the other end of a connection this process made over
// the loopback interface (this side's address, the listener's): LoopbackPeerUid, asked again
// for up to two seconds until the listener has taken the connection. Fails as LoopbackPeerUid
// does when the owner never shows.
base::Result<uid_t> LoopbackListenerUid(std::string_view local, std::string_view remote);

// Raises the soft limit on open descriptors to the hard limit, so that a server holding many
// connections and watched directories does not run out at the usual soft default of 1,024.
// Returns the soft limit now in force.
base::Result<uint64_t> RaiseOpenFileLimit();

}  // namespace velnor::platform
