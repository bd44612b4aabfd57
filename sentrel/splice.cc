#include "sentrel/splice.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sentrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The pipe's size asked for: the larger it is, the fewer calls a body takes. The kernel holds
// pages in it only while bytes pass through.
constexpr int kPipeSize = 1 << 20;

struct Pipe {
  int read = -1;
  int write = -1;
};

// Empty pipes kept for the next body: one thread serves every connection, so a few suffice.
class PipeCache {
 public:
  ~PipeCache() {
    for (const Pipe& p : free_) closePipe(p);
  }
  bool take(Pipe& p) {
    if (!free_.empty()) {
      p = free_.back();
      free_.pop_back();
      return true;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe still works
    p = Pipe{fds[0], fds[1]};
    return true;
  }
  // A pipe that may still hold bytes is closed, never reused.
  void give(const Pipe& p, bool empty) {
    if (empty && free_.size() < kKept) free_.push_back(p);
    else closePipe(p);
  }

 private:
  static constexpr size_t kKept = 4;
  static void closePipe(const Pipe& p) {
    ::close(p.read);
    ::close(p.write);
  }
  std::vector<Pipe> free_;
};

thread_local PipeCache tPipes;

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

// splice(2) into a socket raises SIGPIPE on a connection that is gone (it cannot be told not to, as
// send can). The signal is held back on this thread for the call and taken away when the call
// failed with EPIPE, so that it neither ends the process nor changes what the child inherits.
ssize_t spliceToSocket(int pipeRead, int sock, size_t len) {
  sigset_t pipeSig, old;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, &old);
  ssize_t n = ::splice(pipeRead, nullptr, sock, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  const int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec now{0, 0};
    (void)::sigtimedwait(&pipeSig, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// Moves `bytes` through `pipe`, which it gives back to the cache; both sockets are non-blocking.
asio::awaitable<SpliceResult> spliceThroughPipe(tcp::socket& from, tcp::socket& to, std::uint64_t bytes, Pipe pipe) {
  SpliceResult r;
  const int in = from.native_handle();
  const int out = to.native_handle();
  std::uint64_t held = 0;  // bytes in the pipe
  while (bytes > 0 || held > 0) {
    if (bytes > 0 && !r.read) {
      // The pipe is empty here: everything read so far has been written.
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(bytes, kPipeSize));
      ssize_t n = ::splice(in, nullptr, pipe.write, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        bytes -= static_cast<std::uint64_t>(n);
        held += static_cast<std::uint64_t>(n);
      } else if (n == 0) {
        r.read = asio::error::eof;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
        if (ec) r.read = ec;
        continue;
      } else if (errno != EINTR) {
        r.read = lastError();
      }
    }
    if (r.read) bytes = 0;  // what was read still goes out
    while (held > 0) {
      ssize_t n = spliceToSocket(pipe.read, out, static_cast<size_t>(held));
      if (n > 0) {
        held -= static_cast<std::uint64_t>(n);
        r.moved += static_cast<std::uint64_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
        if (ec) r.write = ec;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        r.write = n < 0 ? lastError() : asio::error::broken_pipe;
      }
      if (r.write) {
        tPipes.give(pipe, false);
        co_return r;
      }
    }
  }
  tPipes.give(pipe, true);
  co_return r;
}

}  // namespace

asio::awaitable<SpliceResult> spliceBody(tcp::socket& from, tcp::socket& to, std::uint64_t bytes) {
  Pipe pipe;
  if (!tPipes.take(pipe)) co_return SpliceResult{.noPipe = true};
  // splice(2) must not block the loop's thread: the io_uring backend leaves sockets blocking (the
  // kernel waits for them), and a splice into a blocking socket would wait for a client that does not
  // read. Afterwards each socket is as it was: on io_uring a blocking socket's next read goes to the
  // kernel at once, without a readiness wake-up and a second receive.
  const bool fromWasNonBlocking = from.native_non_blocking();
  const bool toWasNonBlocking = to.native_non_blocking();
  boost::system::error_code ec;
  from.native_non_blocking(true, ec);
  if (!ec) to.native_non_blocking(true, ec);
  if (ec) {
    tPipes.give(pipe, true);
    co_return SpliceResult{.read = ec};
  }
  SpliceResult r = co_await spliceThroughPipe(from, to, bytes, pipe);
  if (!fromWasNonBlocking && from.is_open()) from.native_non_blocking(false, ec);
  if (!toWasNonBlocking && to.is_open()) to.native_non_blocking(false, ec);
  co_return r;
}

}  // namespace sentrel
