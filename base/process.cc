#include "base/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "base/group_keeper.h"
#include "base/wait.h"

extern char** environ;

namespace base {
namespace {

// Finds a program on PATH the way a shell does; a name with a slash is used as it is.
errors::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env_path = std::getenv("PATH");
  std::string path = env_path != nullptr ? env_path : "";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    // Built with append: GCC 12 at -O3 warns falsely (-Wrestrict) about operator+ on the short strings.
    std::string candidate = j > i ? path.substr(i, j - i) : std::string(".");
    candidate.append("/").append(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    i = j + 1;
  }
  return errors::Fail(
      errors::New("exec: \"{}\": executable file not found in $PATH", name).WithErrno(ENOENT));
}

struct Pipe {
  UniqueFd read, write;
};

errors::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail(errors::PathError("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The null-terminated array of C strings that exec and posix_spawn take; it points into `v`.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Starts the program with fork and exec, the one way programs are started here: posix_spawn could not
// give the parent-death signal, the descriptor limit or the closing of every other descriptor. Between
// fork and exec only async-signal-safe calls are made. `out_fd` and `err_fd` are the pipes of captured
// streams. The call returns once the exec has happened, or with the reason it failed.
errors::Result<pid_t> Spawn(const ProcessSpec& spec, int out_fd, int err_fd) {
  if (spec.argv.empty()) return errors::Failf("exec: no command");
  const bool supervised = spec.die_with_parent || spec.own_group;
  if (spec.open_files && !supervised) return errors::Failf("exec: a descriptor limit needs die_with_parent");
  std::string path = TRY(LookPath(spec.argv[0]));
  std::vector<char*> argv = CStrings(spec.argv);
  std::vector<char*> envp = spec.env ? CStrings(*spec.env) : std::vector<char*>{};
  char** const env = spec.env ? envp.data() : environ;
  // The child reports a failed exec through this pipe; a successful exec closes it.
  Pipe report = TRY(MakePipe());
  const pid_t parent = ::getpid();
  auto target = [](Output mode, int fd, int pipe) {
    if (mode == Output::kCapture) return pipe;
    return mode == Output::kFd ? fd : mode == Output::kInherit ? -2 : -1;
  };
  const int out = target(spec.stdout_mode, spec.stdout_fd, out_fd);
  const int err = target(spec.stderr_mode, spec.stderr_fd, err_fd);
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  // Worked out before the fork: the child only makes the call.
  rlimit files{};
  const bool setFiles = spec.open_files && ::getrlimit(RLIMIT_NOFILE, &files) == 0;
  if (setFiles) files.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(*spec.open_files), files.rlim_max);

  pid_t pid = ::fork();
  if (pid < 0) return errors::Fail(errors::PathError("fork/exec", path, errno));
  if (pid == 0) {
    auto fail = [&](int e) {
      [[maybe_unused]] auto n = ::write(report.write.get(), &e, sizeof e);
      ::_exit(127);
    };
    if (supervised) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    // Before the exec: once the parent learns that the exec happened, the group exists.
    if (spec.own_group && ::setpgid(0, 0) != 0) fail(errno);
    // After the parent-death signal: a child that joined the group has that signal too.
    if (spec.process_group && ::setpgid(0, *spec.process_group) != 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Close-on-exec: a program that is not supervised keeps the descriptors it inherits, but not this.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) fail(errno);
    auto place = [&](int fd, int at) {
      int from = fd == -1 ? null : fd == -2 ? at : fd;
      if (from == at) {
        (void)::fcntl(at, F_SETFD, 0);  // already in place (or, inherited, not open at all): kept across the exec
      } else if (::dup2(from, at) < 0) {
        fail(errno);
      }
    };
    place(spec.stdin_fd >= 0 ? spec.stdin_fd : null, 0);
    place(out, 1);
    place(err, 2);
    // A supervised program gets no other descriptor (sockets, the listener stay with us); the report
    // pipe is close-on-exec.
    if (supervised) {
      int keep = report.write.get();
      if (keep > 3) ::syscall(SYS_close_range, 3, keep - 1, 0);
      ::syscall(SYS_close_range, keep + 1, ~0U, 0);
    }
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    if (setFiles && ::setrlimit(RLIMIT_NOFILE, &files) != 0) fail(errno);
    ::execve(path.c_str(), argv.data(), env);
    fail(errno);
  }
  report.write = UniqueFd();
  int e = 0;
  ssize_t n;
  do n = ::read(report.read.get(), &e, sizeof e);
  while (n < 0 && errno == EINTR);
  if (n == sizeof e) {
    ::waitpid(pid, nullptr, 0);
    return errors::Fail(errors::PathError("fork/exec", path, e));
  }
  return pid;
}

// Appends what the pipe holds at this moment, without waiting for more: all that a program that has
// exited wrote into it, whatever a process it left behind may still write.
void ReadPending(const UniqueFd& fd, std::string& into) {
  int avail = 0;
  if (!fd || ::ioctl(fd.get(), FIONREAD, &avail) != 0) return;
  char buf[65536];
  while (avail > 0) {
    ssize_t r = ::read(fd.get(), buf, std::min(sizeof buf, static_cast<size_t>(avail)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    into.append(buf, static_cast<size_t>(r));
    avail -= static_cast<int>(r);
  }
}

// Ends what is left of the process group `pgid`: SIGTERM, then SIGKILL once `grace` has passed.
// Returns as soon as no process of the group is left. The group's leader has been reaped, so the
// number cannot name another group while any member is left to end.
void EndGroup(pid_t pgid, std::chrono::milliseconds grace) {
  if (::kill(-pgid, SIGTERM) != 0) return;  // nothing of it is left
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (::kill(-pgid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pgid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FillStatus(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

}  // namespace

std::string SignalText(int signo) {
  const char* d = ::sigdescr_np(signo);
  std::string text = d != nullptr ? d : "signal " + std::to_string(signo);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "signal: " + text;
}

errors::Error ProcessResult::ExitError() const {
  if (signal != 0) return errors::New(SignalText(signal));
  return errors::New("exit status {}", exit_code);
}

const errors::Error& ErrStopped() {
  static const errors::Error err = errors::New("process stopped: operation canceled");
  return err;
}

const errors::Error& ErrTimeLimit() {
  static const errors::Error err = errors::New("process stopped: time limit reached");
  return err;
}

errors::Result<ChildProcess> StartProcess(const ProcessSpec& spec) {
  if (spec.stdout_mode == Output::kCapture || spec.stderr_mode == Output::kCapture) {
    return errors::Failf("StartProcess cannot capture output");
  }
  pid_t pid = TRY(Spawn(spec, -1, -1));
  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return errors::Fail(errors::New("pidfd_open: {}", errors::ErrnoText(e)).WithErrno(e));
  }
  return ChildProcess{pid, std::move(pidfd)};
}

void SignalProcess(const ChildProcess& child, int sig) {
  // A child that has already ended refuses the signal; that refusal is of no interest.
  (void)::syscall(SYS_pidfd_send_signal, child.pidfd.get(), sig, nullptr, 0);
}

std::optional<ProcessResult> TryReap(ChildProcess& child) {
  siginfo_t info{};
  int rc;
  do rc = ::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(child.pidfd.get()), &info, WEXITED | WNOHANG);
  while (rc < 0 && errno == EINTR);
  if (rc < 0 || info.si_pid == 0) return std::nullopt;
  ProcessResult r;
  if (info.si_code == CLD_EXITED) r.exit_code = info.si_status;
  else r.signal = info.si_status;
  return r;
}

errors::Result<ProcessResult> RunProcess(const ProcessSpec& spec, std::stop_token stop) {
  Pipe out, err;
  if (spec.stdout_mode == Output::kCapture) out = TRY(MakePipe());
  if (spec.stderr_mode == Output::kCapture) err = TRY(MakePipe());
  Waiter waiter(stop);
  if (auto watched = waiter.status(); !watched) {
    return errors::Fail(errors::PathError("pipe", "", errors::FindErrno(watched.error())));
  }

  // Started before the program, so that no moment exists in which we could die and leave its group
  // running.
  std::optional<GroupKeeper> keeper;
  if (spec.own_group) keeper.emplace(TRY(GroupKeeper::Start()));
  pid_t pid = TRY(Spawn(spec, out.write.get(), err.write.get()));
  if (keeper) keeper->Watch(pid);
  // Signals for the program go to its whole group when it has one.
  const pid_t target = spec.own_group ? -pid : pid;
  out.write = UniqueFd();
  err.write = UniqueFd();
  UniqueFd pidfd(PidfdOpen(pid));

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> time_up;
  if (spec.time_limit) time_up = Clock::now() + *spec.time_limit;
  ProcessResult result;
  bool stopping = false;  // ended by the stop token or the time limit
  std::optional<Clock::time_point> kill_at;  // while stopping: when SIGKILL follows SIGTERM
  bool exited = false;
  int status = 0;
  char buf[65536];
  while (!exited || out.read || err.read) {
    struct pollfd fds[3];
    nfds_t nfds = 0;
    int i_out = -1, i_err = -1;
    if (out.read) i_out = static_cast<int>(nfds), fds[nfds++] = {out.read.get(), POLLIN, 0};
    if (err.read) i_err = static_cast<int>(nfds), fds[nfds++] = {err.read.get(), POLLIN, 0};
    if (!exited && pidfd) fds[nfds++] = {pidfd.get(), POLLIN, 0};
    std::optional<Clock::time_point> deadline = stopping ? kill_at : time_up;
    // Without a pidfd the child's state is looked at every 20 ms.
    if (!exited && !pidfd) {
      deadline = std::min(deadline.value_or(Clock::time_point::max()), Clock::now() + std::chrono::milliseconds(20));
    }
    waiter.SetDeadline(deadline);
    auto waited = waiter.ForAny(std::span<pollfd>(fds, nfds));
    if (!waited) break;

    auto drain = [&](int idx, UniqueFd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd = UniqueFd();
      }
    };
    drain(i_out, out.read, result.out);
    drain(i_err, err.read, result.err);
    const auto now = Clock::now();
    if (!stopping && (*waited == Waited::kStopped || (time_up && now >= *time_up))) {
      stopping = true;
      waiter.IgnoreStop();
      if (!exited) ::kill(target, SIGTERM);
      kill_at = now + spec.kill_grace;
    }
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
      } else if (stopping && kill_at && now >= *kill_at) {
        ::kill(target, SIGKILL);
        kill_at.reset();
      }
    }
    // Once the child is gone, a grandchild holding the pipes open must not keep us here when stopping,
    // nor, for a program in a group of its own, at all: its output is what it wrote until it exited.
    if (exited && spec.own_group && !stopping) {
      ReadPending(out.read, result.out);
      ReadPending(err.read, result.err);
    }
    if (exited && (stopping || spec.own_group)) break;
  }
  if (!exited) ::waitpid(pid, &status, 0);
  if (keeper) {
    EndGroup(pid, spec.kill_grace);
    keeper->Release();
  }
  // A stop that came during the grace after the time limit still counts as the stop.
  if (stopping) return errors::Fail(stop.stop_requested() ? ErrStopped() : ErrTimeLimit());
  FillStatus(status, result);
  return result;
}

}  // namespace base
