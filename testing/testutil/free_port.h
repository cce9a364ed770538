// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call, for a server a
// test starts in another process.
#pragma once

#include <string>

namespace velnor::testutil {

// A port below the system's ephemeral range (so that no socket bound to port 0 and no outgoing
// connection is given it meanwhile), free at the moment of the call, and reserved for this
// process's lifetime against every other process that asks here: tests running in parallel
// never pick one port twice between the pick and their server's bind. 0 when none is found.
int FreePort();

// The abstract Unix socket name that holds a port's reservation.
std::string ReservationName(int port);

}  // namespace velnor::testutil
