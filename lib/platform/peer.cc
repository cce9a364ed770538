#include "lib/platform/peer.h"

#include <chrono>

#include "lib/base/context.h"

namespace velnor::platform {
namespace {

// How long the owner of a listener may take to show. The kernel knows the owner of a
// connection that the listener has not accepted yet, except when it is root's; the lookup is
// asked again until the listener takes the connection.
constexpr std::chrono::milliseconds kOwnerLookupLimit{2000};
constexpr std::chrono::milliseconds kOwnerLookupPause{10};

}  // namespace

base::Result<uid_t> LoopbackListenerUid(std::string_view local, std::string_view remote) {
  const auto deadline = std::chrono::steady_clock::now() + kOwnerLookupLimit;
  auto uid = LoopbackPeerUid(local, remote);
  while (!uid && std::chrono::steady_clock::now() < deadline) {
    if (!base::SleepFor(base::Background(), kOwnerLookupPause)) break;
    uid = LoopbackPeerUid(local, remote);
  }
  return uid;
}

}  // namespace velnor::platform
