#include "sentrel/keeper.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sentrel {
namespace {

pid_t keeperGroup = 0;
int keeperPipe = -1;  // the writing end

// The keeper's whole life: it holds nothing of sentrel's but the pipe (on its standard input), waits
// for the pipe's end, and ends the session. Signals meant for sentrel by name (a SIGTERM to every
// "sentrel") do not end it: its life is sentrel's.
[[noreturn]] void keep(int readEnd) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, kKeeperName);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(s, &ignore, nullptr);
  if (readEnd != 0) ::dup2(readEnd, 0);
  ::syscall(SYS_close_range, 1, ~0U, 0);
  char byte;
  for (;;) {
    ssize_t n = ::read(0, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::kill(-::getpid(), SIGKILL);
  ::_exit(0);
}

}  // namespace

errors::Status startKeeper() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return errors::Fail(errors::New("pipe: {}", errors::ErrnoText(errno)).WithErrno(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return errors::Fail(errors::New("fork: {}", errors::ErrnoText(e)).WithErrno(e));
  }
  if (pid == 0) keep(ends[0]);
  // Made here as well as in the keeper, so that the group exists before the first run joins it.
  ::setpgid(pid, pid);
  ::close(ends[0]);
  // The writing end stays open until sentrel ends; close-on-exec keeps it from every child.
  keeperGroup = pid;
  keeperPipe = ends[1];
  return errors::Ok();
}

pid_t sessionGroup() { return keeperGroup; }

void endKeeper() {
  if (keeperGroup <= 0) return;
  ::close(keeperPipe);
  keeperPipe = -1;
  while (::waitpid(keeperGroup, nullptr, 0) < 0 && errno == EINTR) {
  }
  keeperGroup = 0;
}

}  // namespace sentrel
