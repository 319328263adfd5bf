// SPDX-License-Identifier: Apache-2.0
#include "system/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tavrik::base {
namespace {

// The effective capability set as a 64-bit mask (0 when it cannot be read).
uint64_t EffectiveCapabilities() {
  // Version 3 of the call returns the 64 capability bits as two 32-bit words, hence the array; pid
  // 0 means the calling thread.
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return 0;
  // The upper word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // Capability 33, bit 1 of data[1], lands on bit 33 of the mask.
  return static_cast<uint64_t>(data[0].effective) | static_cast<uint64_t>(data[1].effective) << 32;
}

bool Has(uint64_t mask, int capability) { return (mask >> capability) & 1; }

}  // namespace

ProcessPrivileges ProcessPrivileges::Current() {
  ProcessPrivileges privileges;
  privileges.uid = ::geteuid();
  privileges.gid = ::getegid();
  // A size of 0 asks only for the count. Should the group list grow before the second call, that
  // call fails and the list ends up empty rather than partly filled.
  int count = ::getgroups(0, nullptr);
  if (count > 0) {
    privileges.groups.resize(static_cast<size_t>(count));
    count = ::getgroups(count, privileges.groups.data());
    privileges.groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  const uint64_t capabilities = EffectiveCapabilities();
  privileges.cap_chown = Has(capabilities, CAP_CHOWN);
  privileges.cap_dac_override = Has(capabilities, CAP_DAC_OVERRIDE);
  privileges.cap_dac_read_search = Has(capabilities, CAP_DAC_READ_SEARCH);
  return privileges;
}

// The effective group is compared separately because getgroups need not include it.
bool ProcessPrivileges::InGroup(gid_t group) const {
  return group == gid || std::find(groups.begin(), groups.end(), group) != groups.end();
}

bool ProcessPrivileges::CanRead(uid_t owner, gid_t group, mode_t mode) const {
  if (cap_dac_override || cap_dac_read_search) return true;
  // Exactly one class of bits applies: the owner's, else the group's, else
  // everyone else's.
  if (owner == uid) return (mode & 0400) != 0;
  // Returning here keeps a group member from falling through to the last class: with mode 0604, a
  // member who is not the owner is refused although everyone else may read.
  if (InGroup(group)) return (mode & 0040) != 0;
  return (mode & 0004) != 0;
}

}  // namespace tavrik::base
