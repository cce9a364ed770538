// The loop of an I/O thread, kept alive through exceptions that a completion handler lets out.
#pragma once

#include <functional>
#include <string_view>

namespace velnor::net::internal {

// Calls run (an io_context's run) until it returns normally. An exception escaping it would end
// the process; instead it is logged as "[<tag>] io.panic err=<text>" and run is called again, so
// the thread goes on serving its other connections (the failed handler's connection is dropped
// with it).
void RunIoLoop(std::string_view tag, const std::function<void()>& run);

}  // namespace velnor::net::internal
