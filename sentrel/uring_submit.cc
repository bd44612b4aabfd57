// Every submission to sentrel's io_uring ring goes through here (linked with --wrap=io_uring_submit).
//
// Asio's io_uring backend (Boost 1.81) prepares its cancellations (socket closed or operation
// cancelled while a receive or an accept waits in the ring) and the removal of its wait's timeout
// without setting their user data. A submission entry keeps the user data of whatever used its slot
// before, so the completion of such a cancellation (0, or "no such file or directory" when the
// operation had already ended) was taken for the completion of an unrelated operation: the accept
// loop stopped for good, a child's pidfd wait failed, a receive ended early. Once the kernel has
// consumed an entry, its slot's user data is cleared here, so an entry Asio fills without user data
// completes with none, and Asio ignores completions without user data. The kernel copies what it
// needs of an entry when it consumes it (no submission-queue polling thread here), so clearing the
// consumed slots changes nothing of what was submitted.
#include <liburing.h>

extern "C" int __real_io_uring_submit(struct io_uring* ring);

extern "C" int __wrap_io_uring_submit(struct io_uring* ring) {
  io_uring_sq& sq = ring->sq;
  const unsigned consumedBefore = io_uring_smp_load_acquire(sq.khead);
  const int submitted = __real_io_uring_submit(ring);
  const unsigned consumedAfter = io_uring_smp_load_acquire(sq.khead);
  for (unsigned at = consumedBefore; at != consumedAfter; ++at) sq.sqes[sq.array[at & sq.ring_mask]].user_data = 0;
  return submitted;
}
