// A small process that ends a process group should this process die without ending it itself.
//
// The parent-death signal reaches only the program we start, never what that program leaves running
// in the background; after a kill -9 of this process those would run on, re-parented to init. The
// keeper is a fork of this process that waits on a pipe only we hold: when the pipe closes without a
// word from us (we died, however), it sends SIGKILL to the group and leaves.
//
//   auto keeper = base::GroupKeeper::Start();   // before the group's leader is started
//   ... start the leader in a group of its own ...
//   keeper->Watch(leader_pid);                  // at once
//   ... wait for it, end the group ourselves ...
//   keeper->Release();                          // the keeper leaves without a signal
#pragma once

#include <sys/types.h>

#include "base/files.h"
#include "errors/error.h"

namespace base {

class GroupKeeper {
 public:
  /// Forks the keeper. It inherits no descriptor but its end of the pipe, and every signal but
  /// SIGKILL is blocked in it, so a Ctrl-C meant for us never ends it before us.
  static errors::Result<GroupKeeper> Start();

  GroupKeeper(GroupKeeper&& o) noexcept;
  GroupKeeper& operator=(GroupKeeper&&) = delete;
  GroupKeeper(const GroupKeeper&) = delete;
  ~GroupKeeper() { Release(); }

  /// The group the keeper ends should this process die: the one `pgid` leads.
  void Watch(pid_t pgid);
  /// We have ended the group ourselves (or never started it): the keeper leaves without a signal,
  /// and is reaped here.
  void Release();

 private:
  GroupKeeper(pid_t pid, UniqueFd pipe) : pid_(pid), pipe_(std::move(pipe)) {}
  pid_t pid_ = -1;
  UniqueFd pipe_;  // our writing end
};

}  // namespace base
