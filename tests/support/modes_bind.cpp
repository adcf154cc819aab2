/*
 * Sets aside three file-access capabilities of the calling thread in the constructor and restores
 * the saved effective set in the destructor. A caller whose effective user is not root changes
 * nothing and is active at once.
 */
#include "support/modes_bind.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace meridane::test {
namespace {

// The raw calls act on the calling thread alone, which is what the guard wants.
bool capabilities(__user_cap_data_struct (&data)[2], bool set) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

}  // namespace

ModesBind::ModesBind() {
  if (::geteuid() != 0) {
    active_ = true;
    return;
  }
  __user_cap_data_struct data[2] = {};
  if (!capabilities(data, false)) return;
  saved_effective_[0] = data[0].effective;
  saved_effective_[1] = data[1].effective;
  // Only the effective set loses the bits; the permitted set keeps them, which lets the destructor
  // raise them again. CAP_FOWNER is 3, so it clears bit 3 of word 0.
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  dropped_ = capabilities(data, true);
  active_ = dropped_;
}

ModesBind::~ModesBind() {
  if (!dropped_) return;
  __user_cap_data_struct data[2] = {};
  if (!capabilities(data, false)) return;
  data[0].effective = saved_effective_[0];
  data[1].effective = saved_effective_[1];
  (void)capabilities(data, true);
}

}  // namespace meridane::test
