// A small process that ends a process group should this process die without ending it itself.
//
// The parent-death signal reaches only the program we start, never what that program leaves running
// in the background; after a kill -9 of this process those would run on, re-parented to init. The
// keeper is a fork of this process that waits on a socket only we hold: when it closes without a word
// from us (we died, however), the keeper sends SIGKILL to the group and leaves.
//
// It comes in two kinds. One watches a group that a program we start leads:
//
//   auto keeper = base::GroupKeeper::Start();   // before the group's leader is started
//   ... start the leader in a group of its own ...
//   keeper->Watch(leader_pid);                  // at once
//   ... wait for it, end the group ourselves ...
//   keeper->Release();                          // the keeper leaves without a signal
//
// The other leads a group of its own, which outlives every program that joins it, and ends it
// whenever we end, in order or not:
//
//   auto keeper = base::GroupKeeper::StartLeading("sentrel-keeper");
//   spec.process_group = keeper->Group();       // each program that is to end with us
//   keeper->Release();                          // at our orderly end: the group is ended, then reaped
#pragma once

#include <sys/types.h>

#include "base/files.h"
#include "errors/error.h"

namespace base {

class GroupKeeper {
 public:
  /// Forks a keeper that watches the group named later by Watch. It inherits no descriptor but its end
  /// of the socket, and every signal but SIGKILL is blocked in it, so a Ctrl-C or a SIGTERM meant for
  /// us never ends it before us.
  static errors::Result<GroupKeeper> Start();
  /// Forks a keeper that leads a new process group, shown as `name` in the process list, and sends
  /// SIGKILL to that group (itself included) when our end of the socket closes, with or without a word.
  static errors::Result<GroupKeeper> StartLeading(const char* name);

  GroupKeeper(GroupKeeper&& o) noexcept;
  GroupKeeper& operator=(GroupKeeper&&) = delete;
  GroupKeeper(const GroupKeeper&) = delete;
  ~GroupKeeper() { Release(); }

  /// The group a leading keeper leads (its pid); -1 for a watching one.
  pid_t Group() const { return leading_ ? pid_ : -1; }
  /// The group a watching keeper ends should this process die: the one `pgid` leads.
  void Watch(pid_t pgid);
  /// A watching keeper leaves without a signal (we have ended the group ourselves, or never started
  /// it); a leading one ends its group. Either way the keeper is reaped here.
  void Release();

 private:
  GroupKeeper(pid_t pid, UniqueFd socket, bool leading) : pid_(pid), socket_(std::move(socket)), leading_(leading) {}
  pid_t pid_ = -1;
  UniqueFd socket_;  // our end
  bool leading_ = false;
};

}  // namespace base
