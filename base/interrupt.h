// Signal handling for liftwell: SIGINT, SIGTERM, SIGHUP (the terminal or SSH session went away) and
// SIGQUIT stop the work in progress, the command unwinds and runs its registered removals, then the
// process ends by the same signal. SIGPIPE is ignored: a write to a closed pipe on standard output or
// standard error fails with EPIPE instead, the writer reports it with InterruptForBrokenPipe, and the
// run is stopped the same way and ends by SIGPIPE.
//
//   int main(...) {
//     base::InstallInterruptHandler();               // before any other thread starts
//     int status = Run(base::InterruptToken());
//     base::ReraiseIfInterrupted();                  // dies by the signal if one came
//     return status;
//   }
#pragma once

#include <stop_token>

#include "errors/error.h"

namespace base {

/// The error of work that an interrupt stopped ("interrupted"), the one every step returns, so that
/// callers recognise it with errors::Is whatever wraps it. Made once.
const errors::Error& ErrInterrupted();

/// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread (and so in threads it starts
/// later), ignores SIGPIPE, and starts a thread that waits for the blocked ones; the first one requests
/// a stop on InterruptToken(), a second one ends the process at once. Call once, early.
void InstallInterruptHandler();

/// The token that an interrupt stops. Without InstallInterruptHandler only InterruptForBrokenPipe
/// stops it.
std::stop_token InterruptToken();

/// Output can no longer be written (EPIPE on standard output or error): stops the work as a signal
/// would, and the process ends by SIGPIPE at ReraiseIfInterrupted. Safe to call from any thread, any
/// number of times; a signal that came first keeps its place.
void InterruptForBrokenPipe();

/// The signal that arrived (0 if none); SIGPIPE after InterruptForBrokenPipe.
int InterruptSignal();

/// If a signal arrived, restores its default action, unblocks it and raises it; does not return then.
void ReraiseIfInterrupted();

}  // namespace base
