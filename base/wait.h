// Waiting for a descriptor, a stop request or a deadline, whichever comes first.
//
// Blocking code waits this one way, so that an interrupt (the stop token) or a time limit ends any of
// its waits at once:
//
//   base::Waiter waiter(stop, std::chrono::steady_clock::now() + 30s);
//   RETURN_IF_ERROR(waiter.status());            // the system gave no descriptor for the stop
//   auto w = waiter.ForFd(sock, POLLIN);
//   if (!w) ...                                  // poll(2) failed (the error carries errno)
//   if (*w == base::Waited::kStopped) ...        // the token fired
//   if (*w == base::Waited::kDeadline) ...       // the time is up
#pragma once

#include <chrono>
#include <optional>
#include <poll.h>
#include <span>
#include <stop_token>

#include "base/files.h"
#include "errors/error.h"

namespace base {

/// Why a wait ended.
enum class Waited {
  kReady,     // a descriptor has an event
  kStopped,   // the stop token fired (this wins when a descriptor is ready too)
  kDeadline,  // the deadline passed before anything else happened
};

class Waiter {
 public:
  using Clock = std::chrono::steady_clock;

  /// Watches `stop` from here on (a token that can never fire costs nothing) and bounds every wait
  /// by `deadline` when one is given.
  explicit Waiter(std::stop_token stop, std::optional<Clock::time_point> deadline = std::nullopt);
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  /// Whether the token is watched: an error (carrying errno) when the system refused the descriptor
  /// that a stop wakes, in which case the waits see no stop.
  errors::Status status() const;

  /// Replaces the deadline; nullopt waits without one.
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  /// Stops watching the token: later waits end by their descriptors or the deadline alone (for a
  /// caller that has acted on the stop and now waits for what it set going).
  void IgnoreStop() { watch_stop_ = false; }

  /// Waits until `fd` has one of `events` (or an error or hang-up).
  errors::Result<Waited> ForFd(int fd, short events);

  /// Waits until one of `fds` has an event; their revents say which, whatever the result. Negative
  /// descriptors are left out, as poll(2) does. With nothing to watch at all it waits for ever.
  errors::Result<Waited> ForAny(std::span<pollfd> fds);

 private:
  // Makes the event descriptor readable; runs on the thread that requests the stop.
  struct Wake {
    int fd;
    void operator()() const;
  };

  UniqueFd event_;  // readable once the stop is requested
  int event_errno_ = 0;
  bool watch_stop_ = true;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::stop_callback<Wake>> on_stop_;  // last: gone before the descriptor it writes to
};

}  // namespace base
