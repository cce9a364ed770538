// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call, for a server a
// test starts in another process.
#pragma once

namespace velnor::testutil {

// Binds port 0 on the loopback address, reads the port the system chose and closes the socket.
int FreePort();

}  // namespace velnor::testutil
