/*
 * Reads permission bits and file content for tests, and drops the calling thread's permission
 * overrides for a scope. The constructor saves the effective capability words and clears three
 * bits; the destructor writes the saved words back, but only if the constructor changed them.
 */
#include "testing/testutil/file_permissions.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/base/files.h"

namespace velnor::testutil {

mode_t PermissionBits(const std::string& path) {
  auto info = base::Stat(path);
  // Drops the file type and keeps setuid, setgid and sticky with the rwx bits: mode 0100644 gives
  // 0644.
  return info ? (info->mode & 07777) : 0;
}

std::string ContentOrError(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<" + r.error().Message() + ">";
}

namespace {

constexpr unsigned Bit(int cap) { return 1u << (cap % 32); }

// The overriding capabilities all lie in the first 32-bit word.
static_assert(CAP_DAC_OVERRIDE < 32 && CAP_DAC_READ_SEARCH < 32 && CAP_FOWNER < 32);
constexpr unsigned kOverrides = Bit(CAP_DAC_OVERRIDE) | Bit(CAP_DAC_READ_SEARCH) | Bit(CAP_FOWNER);

bool Get(__user_cap_data_struct (&data)[2]) {
  // Version 3 of the interface uses two 32-bit words per set, hence the array of two; pid 0 means
  // the calling thread.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &hdr, data) == 0;
}

bool Set(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

}  // namespace

ScopedFilePermissions::ScopedFilePermissions() {
  __user_cap_data_struct data[2] = {};
  if (!Get(data)) return;
  saved_effective_[0] = data[0].effective;
  saved_effective_[1] = data[1].effective;
  if ((data[0].effective & kOverrides) == 0) {
    ok_ = true;  // nothing to lower
    return;
  }
  // Only the effective set shrinks. The permitted set keeps the bits, and without them there the
  // kernel would refuse to raise them again.
  data[0].effective &= ~kOverrides;
  lowered_ = Set(data);
  ok_ = lowered_;
}

ScopedFilePermissions::~ScopedFilePermissions() {
  if (!lowered_) return;
  __user_cap_data_struct data[2] = {};
  if (!Get(data)) return;
  data[0].effective = saved_effective_[0];
  data[1].effective = saved_effective_[1];
  (void)Set(data);
}

}  // namespace velnor::testutil
