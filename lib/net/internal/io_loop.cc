/*
 * Calls run again after each logged exception, with no pause or limit on attempts, and leaves once
 * run returns normally.
 */
#include "lib/net/internal/io_loop.h"

#include <exception>

#include "lib/base/log.h"

namespace velnor::net::internal {

void RunIoLoop(std::string_view tag, const std::function<void()>& run) {
  while (true) {
    try {
      run();
      return;
    } catch (const std::exception& e) {
      base::Logf("[%s] io.panic err=%s", tag, e.what());
    } catch (...) {
      base::Logf("[%s] io.panic err=unknown", tag);
    }
  }
}

}  // namespace velnor::net::internal
