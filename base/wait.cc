/*
 * Waits in poll for descriptors, an optional deadline and a stop request together. A stop callback
 * writes to an eventfd that ForAny lists after the caller's descriptors, so a stop wakes poll like
 * ordinary input. If the eventfd cannot be made, the constructor stores the errno for status() to
 * report.
 */
#include "base/wait.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace base {

void Waiter::Wake::operator()() const {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

Waiter::Waiter(std::stop_token stop, std::optional<Clock::time_point> deadline) : deadline_(deadline) {
  if (!stop.stop_possible()) return;
  event_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event_) {
    event_errno_ = errno;
    return;
  }
  // Must come after the eventfd exists: a token that has already fired runs the callback right
  // here. The eventfd's counter holds the wake until a later poll.
  on_stop_.emplace(std::move(stop), Wake{event_.get()});
}

errors::Status Waiter::status() const {
  if (event_errno_ != 0) return errors::Fail(errors::FromErrno(event_errno_));
  return errors::Ok();
}

errors::Result<Waited> Waiter::ForFd(int fd, short events) {
  pollfd one{fd, events, 0};
  return ForAny(std::span<pollfd>(&one, 1));
}

errors::Result<Waited> Waiter::ForAny(std::span<pollfd> fds) {
  // The caller's descriptors, then the stop's.
  pollfd local[8];
  std::vector<pollfd> heap;
  pollfd* all = local;
  // One slot is for the stop, so up to seven descriptors need no allocation.
  if (fds.size() + 1 > std::size(local)) {
    heap.resize(fds.size() + 1);
    all = heap.data();
  }
  std::copy(fds.begin(), fds.end(), all);
  const bool stop_watched = watch_stop_ && event_;
  nfds_t n = fds.size();
  if (stop_watched) all[n++] = {event_.get(), POLLIN, 0};

  for (;;) {
    int timeout_ms = -1;
    if (deadline_) {
      // Rounded up, so 0.4 ms left becomes a wait of 1 ms instead of an early deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) return Waited::kDeadline;
      // Long deadlines are waited for in pieces that fit poll's int.
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const int ready = ::poll(all, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::FromErrno(errno));
    }
    for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
    // A stop wins over descriptors that are ready at the same time.
    if (stop_watched && all[fds.size()].revents != 0) return Waited::kStopped;
    if (ready > 0) return Waited::kReady;
  }
}

}  // namespace base
