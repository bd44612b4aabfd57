// What the steps of one POST exchange (post.cc) share: the waits, bounded by the exchange's deadline
// and ended by its stop, and the failure a step reports.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include "base/wait.h"

namespace rpc {

// An error of the exchange; empty text when a wait was cut short (Waits::aborted() tells why).
struct Failure {
  std::string text;
};
template <class T>
using Step = std::expected<T, Failure>;
inline const Failure kAborted{};

inline std::string systemText(int err) { return std::system_category().message(err); }

// The waits of one exchange, and what cut the exchange short, for its error.
class Waits {
 public:
  Waits(std::optional<std::chrono::milliseconds> timeout, std::stop_token stop)
      : waiter_(std::move(stop), timeout ? std::optional(base::Waiter::Clock::now() + *timeout) : std::nullopt) {}

  // True when `fd` is ready for `events`; false when the deadline passed or the stop came first
  // (aborted() says which). A failed poll counts as ready: the next call on the socket tells what is
  // wrong.
  bool forFd(int fd, short events) {
    auto waited = waiter_.ForFd(fd, events);
    if (!waited || *waited == base::Waited::kReady) return true;
    aborted_ = *waited;
    return false;
  }

  // kStopped or kDeadline once a wait was cut short.
  std::optional<base::Waited> aborted() const { return aborted_; }

 private:
  base::Waiter waiter_;
  std::optional<base::Waited> aborted_;
};

}  // namespace rpc
