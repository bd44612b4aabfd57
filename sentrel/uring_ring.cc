// The size of sentrel's io_uring ring. Asio asks for 16,384 submission entries (and so 32,768
// completion entries), which makes the kernel map about 1.6 MiB of rings into every sentrel from the
// start, most of it never used by one session's connections. sentrel is linked with
// --wrap=io_uring_queue_init, so that each ring comes from here with 256 submission entries (about
// 24 KiB of rings; 2,048 cost 0.2 MiB of private memory a session and served no faster). That is
// safe where the kernel keeps the completions that do not fit in the completion ring until there is
// room (IORING_FEAT_NODROP, Linux 5.5): Asio submits what is queued whenever no submission entry is
// left. Elsewhere the ring keeps the size asked for.
//
// The ring also runs its completion work cooperatively (IORING_SETUP_COOP_TASKRUN, Linux 5.19): a
// socket that becomes ready while sentrel runs does not interrupt it with an inter-processor
// interrupt; the work waits for sentrel's next entry into the kernel. The kernel flags the ring
// meanwhile (IORING_SETUP_TASKRUN_FLAG), and liburing then enters the kernel to collect completions
// where it would otherwise only look at the ring. A kernel without either flag gets the ring
// without them.
#include <cerrno>

#include <liburing.h>

extern "C" int __real_io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags);

extern "C" int __wrap_io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
  constexpr unsigned kSubmissionEntries = 256;
  if (entries > kSubmissionEntries && flags == 0) {
    io_uring_params p{};
    p.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    int r = ::io_uring_queue_init_params(kSubmissionEntries, ring, &p);
    if (r == -EINVAL) {
      p = io_uring_params{};
      r = ::io_uring_queue_init_params(kSubmissionEntries, ring, &p);
    }
    if (r == 0 && (p.features & IORING_FEAT_NODROP)) return 0;
    if (r == 0) ::io_uring_queue_exit(ring);
  }
  return __real_io_uring_queue_init(entries, ring, flags);
}
