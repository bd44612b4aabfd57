#include "base/group_keeper.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace base {
namespace {

// The keeper runs in a fork of a process that may run other threads, so it makes raw system calls
// only: no allocation, no lock, no library code that a sanitizer or the C library wraps.

long ReadRetrying(int fd, void* into, size_t size) {
  long n;
  do n = ::syscall(SYS_read, fd, into, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// Nothing of ours stays open in the keeper (the install-directory lock, other programs' pipes, the
// listening socket): only its end of the socket.
void CloseAllBut(int fd) {
  if (fd > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(fd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0U, 0U);
}

[[noreturn]] void Leave() {
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

// A watching keeper's life: it learns the group, then waits for the word that it may leave.
[[noreturn]] void WatchingKeeperMain(int fd) {
  CloseAllBut(fd);
  pid_t pgid = 0;
  if (ReadRetrying(fd, &pgid, sizeof pgid) == static_cast<long>(sizeof pgid) && pgid > 0) {
    char word;
    // The end of the stream without a word: the process that started the group is gone.
    if (ReadRetrying(fd, &word, 1) == 0) ::syscall(SYS_kill, -pgid, SIGKILL);
  }
  Leave();
}

// A leading keeper's life: it makes its group and ends it when the socket ends, whatever came before.
[[noreturn]] void LeadingKeeperMain(int fd, const char* name) {
  CloseAllBut(fd);
  ::syscall(SYS_setpgid, 0, 0);
  ::syscall(SYS_prctl, PR_SET_NAME, name, 0, 0, 0);
  char word;
  while (ReadRetrying(fd, &word, 1) > 0) {
  }
  ::syscall(SYS_kill, -::syscall(SYS_getpid), SIGKILL);
  Leave();
}

// Forks a keeper running `main` with its end of a new socket pair; returns the keeper's pid and our end.
template <typename Main>
errors::Result<std::pair<pid_t, UniqueFd>> Fork(Main main) {
  // A socket rather than a pipe: a keeper that someone killed must not turn our farewell into a
  // SIGPIPE (MSG_NOSIGNAL).
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return errors::Fail(errors::PathError("socketpair", "", errno));
  }
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  // Blocked before the fork, so no handler of ours ever runs in the keeper, not even in the moment
  // after the fork; the keeper keeps them blocked.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) main(theirs.get());
  const int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return errors::Fail(errors::PathError("fork", "group keeper", e));
  return std::pair(pid, std::move(ours));
}

}  // namespace

errors::Result<GroupKeeper> GroupKeeper::Start() {
  auto [pid, socket] = TRY(Fork([](int fd) { WatchingKeeperMain(fd); }));
  return GroupKeeper(pid, std::move(socket), /*leading=*/false);
}

errors::Result<GroupKeeper> GroupKeeper::StartLeading(const char* name) {
  auto [pid, socket] = TRY(Fork([name](int fd) { LeadingKeeperMain(fd, name); }));
  // Made here as well as in the keeper, so that the group exists before the first program joins it.
  ::setpgid(pid, pid);
  return GroupKeeper(pid, std::move(socket), /*leading=*/true);
}

GroupKeeper::GroupKeeper(GroupKeeper&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), socket_(std::move(o.socket_)), leading_(o.leading_) {}

void GroupKeeper::Watch(pid_t pgid) {
  [[maybe_unused]] auto n = ::send(socket_.get(), &pgid, sizeof pgid, MSG_NOSIGNAL);
}

void GroupKeeper::Release() {
  if (pid_ < 0) return;
  if (!leading_) {
    const char word = 0;
    [[maybe_unused]] auto n = ::send(socket_.get(), &word, 1, MSG_NOSIGNAL);
  }
  socket_ = UniqueFd();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace base
