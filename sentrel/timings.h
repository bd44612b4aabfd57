// The fixed delays of sentrel, gathered so that tests can run `run` with short ones. Production
// always uses the defaults; nothing on the command line or in the environment changes them.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace sentrel {

struct Timings {
  /// A child run shorter than this counts as a fast exit.
  std::chrono::milliseconds fastExitWindow{5000};
  /// Between SIGTERM and SIGKILL when the child is stopped.
  std::chrono::milliseconds killGrace{30000};
  /// For reading a request's headers (and the TLS handshake before them).
  std::chrono::milliseconds headerTimeout{10000};
  /// An idle keep-alive connection is closed after this.
  std::chrono::milliseconds idleTimeout{120000};
  /// Graceful shutdown of the HTTP server.
  std::chrono::milliseconds shutdownTimeout{5000};
  /// Once the child has exited during that shutdown, a request whose client took no byte of what
  /// waits for it for this long is given up (Listener::Shutdown).
  std::chrono::milliseconds stalledClient{1000};
  /// The liveness task's waits (the 15-minute grace, then the interval between polls): true when the
  /// shutdown context ended first. Empty: the real timer.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> livenessSleep;
};

}  // namespace sentrel
