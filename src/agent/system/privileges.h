// SPDX-License-Identifier: Apache-2.0
// The privileges the process actually holds: its effective user and groups
// and the file capabilities of its effective set.
#pragma once

#include <sys/types.h>

#include <vector>

namespace tavrik::base {

struct ProcessPrivileges {
  uid_t uid = 0;              // effective user id
  gid_t gid = 0;              // effective group id
  std::vector<gid_t> groups;  // supplementary groups
  bool cap_chown = false;             // CAP_CHOWN
  bool cap_dac_override = false;      // CAP_DAC_OVERRIDE
  bool cap_dac_read_search = false;   // CAP_DAC_READ_SEARCH

  // The process's own, read from the kernel (geteuid, getegid, getgroups,
  // capget). A capability set that cannot be read counts as empty.
  static ProcessPrivileges Current();

  // Whether `group` is the effective group or one of the supplementary ones.
  bool InGroup(gid_t group) const;
  // Whether the process may read a file of this owner, group and mode
  // (permission bits), as the kernel decides for an open(2) for reading.
  bool CanRead(uid_t owner, gid_t group, mode_t mode) const;
};

}  // namespace tavrik::base
