#include "sentrel/uring_probe.h"

#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "errors/error.h"
#include "slogger/slogger.h"

extern char** environ;

namespace sentrel {
namespace {

// The name of the epoll build, looked for in the directory of the running executable.
constexpr const char* kEpollProgram = "sentrel-epoll";

// The entries Asio's io_uring service asks for (its private ring_size); the ring it gets is sized by
// uring_ring.cc.
constexpr unsigned kLoopRingEntries = 16384;

// Makes and frees a ring the way the event loop will; 0 or a negative errno.
int probeRing() {
  io_uring ring{};
  int r = ::io_uring_queue_init(kLoopRingEntries, &ring, 0);
  if (r == 0) ::io_uring_queue_exit(&ring);
  return r;
}

std::string besideSelf(const char* name) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

}  // namespace

void requireIoUringOrHandOver(char** argv, int errFd) {
  const int refused = -probeRing();
  if (refused == 0) return;
  auto log = slogger::New(slogger::FdSink(errFd), slogger::kInfo, "sentrel");
  const std::string epoll = besideSelf(kEpollProgram);
  log.Info("io_uring is not available; starting the epoll build", "error", errors::ErrnoText(refused), "path", epoll);
  if (!epoll.empty()) ::execve(epoll.c_str(), argv, environ);
  const int execErrno = epoll.empty() ? ENOENT : errno;
  log.Error("io_uring is not available and the epoll build could not be started", "io_uring-error",
            errors::ErrnoText(refused), "path", epoll, "error", errors::ErrnoText(execErrno));
  std::exit(1);
}

}  // namespace sentrel
