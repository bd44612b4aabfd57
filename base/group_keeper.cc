#include "base/group_keeper.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace base {
namespace {

// The keeper's whole life. It is a fork of a process that may run other threads, so it makes raw
// system calls only: no allocation, no lock, no library code that a sanitizer or the C library
// wraps. It never returns.
[[noreturn]] void KeeperMain(int fd) {
  // Nothing of ours stays open in it (the install-directory lock, other programs' pipes): only its
  // end of the socket.
  if (fd > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(fd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(fd + 1), ~0U, 0U);
  pid_t pgid = 0;
  long n;
  do n = ::syscall(SYS_read, fd, &pgid, sizeof pgid);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<long>(sizeof pgid) && pgid > 0) {
    char word;
    do n = ::syscall(SYS_read, fd, &word, 1);
    while (n < 0 && errno == EINTR);
    // The end of the stream without a word: the process that started the group is gone.
    if (n == 0) ::syscall(SYS_kill, -pgid, SIGKILL);
  }
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

}  // namespace

errors::Result<GroupKeeper> GroupKeeper::Start() {
  // A socket rather than a pipe: a keeper that someone killed must not turn our farewell into a
  // SIGPIPE (MSG_NOSIGNAL).
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return errors::Fail(errors::PathError("socketpair", "", errno));
  }
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  // Blocked before the fork, so no handler of ours ever runs in the keeper, not even in the moment
  // after the fork.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) KeeperMain(theirs.get());
  const int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return errors::Fail(errors::PathError("fork", "group keeper", e));
  return GroupKeeper(pid, std::move(ours));
}

GroupKeeper::GroupKeeper(GroupKeeper&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pipe_(std::move(o.pipe_)) {}

void GroupKeeper::Watch(pid_t pgid) {
  [[maybe_unused]] auto n = ::send(pipe_.get(), &pgid, sizeof pgid, MSG_NOSIGNAL);
}

void GroupKeeper::Release() {
  if (pid_ < 0) return;
  const char word = 0;
  [[maybe_unused]] auto n = ::send(pipe_.get(), &word, 1, MSG_NOSIGNAL);
  pipe_ = UniqueFd();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace base
