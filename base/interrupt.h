// SIGINT/SIGTERM handling for liftwell: the signal stops the work in progress, the command unwinds
// and runs its registered removals, then the process ends by the same signal.
//
//   int main(...) {
//     base::InstallInterruptHandler();               // before any other thread starts
//     int status = Run(base::InterruptToken());
//     base::ReraiseIfInterrupted();                  // dies by the signal if one came
//     return status;
//   }
#pragma once

#include <stop_token>

namespace base {

/// Blocks SIGINT and SIGTERM in the calling thread (and so in threads it starts later) and starts a
/// thread that waits for them; the first one requests a stop on InterruptToken(). Call once, early.
void InstallInterruptHandler();

/// The token that a SIGINT or SIGTERM stops. Without InstallInterruptHandler it never stops.
std::stop_token InterruptToken();

/// The signal that arrived (0 if none).
int InterruptSignal();

/// If a signal arrived, restores its default action, unblocks it and raises it; does not return then.
void ReraiseIfInterrupted();

}  // namespace base
