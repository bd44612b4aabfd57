// The keeper: a small process beside sentrel that ends every process of the session when sentrel
// ends, however it ends. While sentrel runs, it ends what the child leaves behind itself (it is the
// subreaper of the child's tree, supervise.h); a SIGKILL leaves it no chance to, and the child's own
// parent-death signal reaches the child alone, not what the child started.
//
// Every run of the child joins one process group, the session's, whose leader is the keeper (so the
// group outlives every run): a leading base::GroupKeeper. It holds one end of a socket whose other end
// only sentrel holds; when sentrel ends, the kernel closes that end, the keeper reads the end of the
// stream and sends SIGKILL to the whole group, itself included. A process that leaves the group (a daemon
// that starts a session of its own) is out of the keeper's reach; while sentrel runs, the subreaper
// still ends it at shutdown.
//
//   sentrel::startKeeper();               // in main, before anything else starts
//   spec.process_group = sessionGroup();  // each run of the child
#pragma once

#include <sys/types.h>

#include "errors/error.h"

namespace sentrel {

/// The keeper's process name, as the process list shows it.
inline constexpr const char* kKeeperName = "sentrel-keeper";

/// Starts the keeper and makes its group the session's. Call once, early: the keeper is a fork of
/// this process, and its pages stay shared with sentrel's while sentrel is still small.
errors::Status startKeeper();

/// The session's process group (the keeper's pid), or 0 when no keeper runs.
pid_t sessionGroup();

/// Ends the keeper at an orderly exit and waits until it has ended the session's group, so that
/// nothing of the session is left once sentrel's own end can be seen.
void endKeeper();

}  // namespace sentrel
