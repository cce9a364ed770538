// What every notifier shares, and the notifier that tests drive by hand.
#include "lib/platform/notify.h"

#include <algorithm>

#include "lib/base/context.h"

namespace velnor::platform {

const base::Error kErrNotifyOverflow = base::NewError("inotify: event queue overflowed");
const base::Error kErrNotifierClosed = base::NewError("notifier closed");

std::string NotifyOpsString(NotifyOps ops) {
  static constexpr std::pair<NotifyOps, std::string_view> kNames[] = {
      {kNotifyCreate, "CREATE"}, {kNotifyRemove, "REMOVE"}, {kNotifyWrite, "WRITE"},
      {kNotifyRename, "RENAME"}, {kNotifyChmod, "CHMOD"},
  };
  std::string out;
  // Rows are tried in table order, which fixes the order of the names. For kNotifyChmod |
  // kNotifyCreate, CREATE goes in first without a separator, then "|" and CHMOD. A bit without a
  // row adds nothing.
  for (const auto& [bit, name] : kNames) {
    if ((ops & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

MemoryNotifier::MemoryNotifier(size_t capacity) : events_(capacity), errors_(capacity) {}

MemoryNotifier::~MemoryNotifier() { Close(); }

base::Status MemoryNotifier::Add(std::string_view dir) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Unexpected(kErrNotifierClosed);
  // Checked before the duplicate search, so while fail_ is set even a directory already watched is
  // refused, and watched_ stays as it was.
  if (fail_) return base::Unexpected(fail_);
  if (std::find(watched_.begin(), watched_.end(), dir) == watched_.end()) {
    watched_.emplace_back(dir);
  }
  return {};
}

void MemoryNotifier::Close() {
  {
    std::lock_guard lock(mu_);
    // The flag lets one caller through, so the channels are closed once even when Close is called
    // again by the destructor.
    if (closed_) return;
    closed_ = true;
  }
  events_.Close();
  errors_.Close();
}

bool MemoryNotifier::Emit(NotifyEvent ev) {
  // Sent without holding mu_, so Add, Watched and Close stay usable from other threads while this
  // waits for room in the buffer.
  return events_.Send(base::Background(), std::move(ev)).has_value();
}

bool MemoryNotifier::EmitError(base::Error err) {
  return errors_.Send(base::Background(), std::move(err)).has_value();
}

std::vector<std::string> MemoryNotifier::Watched() const {
  std::lock_guard lock(mu_);
  return watched_;
}

void MemoryNotifier::FailAdds(base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

bool MemoryNotifier::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace velnor::platform
