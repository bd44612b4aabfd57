#include "sentrel/supervise.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/quote.h"

extern char** environ;

namespace sentrel {
namespace {

using namespace asio::experimental::awaitable_operators;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void pidfdSignal(int pidfd, int sig) {
  // A child that has already ended refuses the signal; that refusal is of no interest.
  (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a slash, else the first executable on PATH.
errors::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (!name.empty() && isExecutable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return errors::Fail(errors::New("exec: {}: executable file not found in $PATH", base::Quote(name)).WithErrno(ENOENT));
}

struct Spawned {
  pid_t pid;
  int pidfd;
};

errors::Result<Spawned> spawn(const Command& cmd) {
  if (cmd.args.empty()) return errors::Failf("exec: no command");
  std::string path = TRY(lookPath(cmd.args[0]));

  std::vector<char*> argv, envp;
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, cmd.stdoutFd, 1);
  posix_spawn_file_actions_adddup2(&fa, cmd.stderrFd, 2);
  // Our sockets (the listener, client and child connections) must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errors::Fail(errors::New("fork/exec {}: {}", path, errors::ErrnoText(rc)).WithErrno(rc));

  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return errors::Fail(errors::New("pidfd_open: {}", errors::ErrnoText(e)).WithErrno(e));
  }
  return Spawned{pid, pidfd};
}

}  // namespace

errors::Result<int> freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::New("listen tcp 127.0.0.1:0: {}", errors::ErrnoText(errno)).WithErrno(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    return errors::Fail(errors::New("listen tcp 127.0.0.1:0: {}", errors::ErrnoText(e)).WithErrno(e));
  }
  if (::close(fd) != 0)
    return errors::Fail(errors::New("close tcp 127.0.0.1: {}", errors::ErrnoText(errno)).WithErrno(errno));
  return static_cast<int>(ntohs(a.sin_port));
}

errors::Status resolveChildPort(config& cfg, const std::function<errors::Result<int>()>& chooser) {
  if (cfg.childPort == 0) {
    auto port = chooser();
    if (!port)
      return errors::Fail(errors::Wrap(port.error(), "choosing a loopback port for the child: {}", port.error().message()));
    cfg.childPort = *port;
  }
  const std::string port = std::to_string(cfg.childPort);
  for (auto& arg : cfg.childArgs) {
    for (size_t at = arg.find(kChildPortPlaceholder); at != std::string::npos;
         at = arg.find(kChildPortPlaceholder, at + port.size()))
      arg.replace(at, kChildPortPlaceholder.size(), port);
  }
  return errors::Ok();
}

const std::vector<std::string>& childEnvStrip() {
  static const std::vector<std::string> names = {"SENTREL_TOKEN",
                                                 "KV_SESSION_RPC_COOKIE",
                                                 "KV_SERVER_ADDRESS",
                                                 "KV_SESSION_SSL_CERT",
                                                 "KV_SESSION_SSL_CERT_KEY",
                                                 "KV_SESSION_SSL_CERT_PATH",
                                                 "KV_SESSION_SSL_CERT_KEY_PATH"};
  return names;
}

std::vector<std::string> childEnv(const std::vector<std::string>& entries) {
  std::string home;
  for (const auto& e : entries)
    if (e.starts_with("VXF_SERVICE_HOME=")) home = e.substr(std::strlen("VXF_SERVICE_HOME="));
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (!home.empty() && e.starts_with("HOME=")) continue;
    bool strip = false;
    for (const auto& name : childEnvStrip())
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') strip = true;
    if (!strip) out.push_back(e);
  }
  if (!home.empty()) out.push_back("HOME=" + home);
  return out;
}

std::vector<std::string> childEnv() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return childEnv(entries);
}

asio::awaitable<RunResult> runOnce(ShutdownContext& shutdown, const slogger::Logger& log, const Command& cmd,
                                   std::chrono::milliseconds grace) {
  auto spawned = spawn(cmd);
  if (!spawned) co_return RunResult{-1, false, spawned.error()};
  const pid_t pid = spawned->pid;

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pidfd(ex, spawned->pidfd);
  Event done(ex);

  // Stops the child once the shutdown context ends, unless it ends first.
  auto watch = [&]() -> asio::awaitable<void> {
    co_await (done.Wait() || shutdown.Wait());
    if (done.IsSet()) co_return;
    log.Info("propagating SIGTERM to child", "pid", static_cast<int64_t>(pid));
    pidfdSignal(pidfd.native_handle(), SIGTERM);
    asio::steady_timer timer(ex, grace);
    auto first = co_await (done.Wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1 && !done.IsSet()) {
      log.Warn("child did not exit in time; sending SIGKILL");
      pidfdSignal(pidfd.native_handle(), SIGKILL);
    }
  };
  auto reap = [&]() -> asio::awaitable<RunResult> {
    RunResult r;
    co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    int status = 0;
    pid_t got;
    do got = ::waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    done.Set();
    if (got < 0) {
      r.error = errors::New("wait: {}", errors::ErrnoText(errno)).WithErrno(errno);
    } else if (WIFEXITED(status)) {
      r.exitCode = WEXITSTATUS(status);
    }
    r.shutdownSeen = shutdown.Done();
    co_return r;
  };
  RunResult result = co_await (watch() && reap());
  co_return result;
}

asio::awaitable<void> superviseLoop(ShutdownContext& shutdown, const slogger::Logger& log, int outFd, int errFd,
                                    childStatus& status, config cfg, Timings timings) {
  int fastExits = 0;
  while (fastExits < kMaxFastExits) {
    if (shutdown.Done()) co_return;
    Command cmd{cfg.childArgs, childEnv(), outFd, errFd};
    std::string joined;
    for (size_t i = 0; i < cfg.childArgs.size(); i++) joined += (i ? " " : "") + cfg.childArgs[i];
    log.Info("starting child", "cmd", joined);
    auto started = std::chrono::steady_clock::now();
    RunResult r = co_await runOnce(shutdown, log, cmd, timings.killGrace);
    if (r.shutdownSeen) {
      log.Info("child stopped after signal; shutting down");
      co_return;
    }
    if (r.error) log.Error("failed to start child", "error", *r.error);
    if (std::chrono::steady_clock::now() - started < timings.fastExitWindow) fastExits++;
    else fastExits = 0;
    log.Warn("child exited unexpectedly", "code", static_cast<int64_t>(r.exitCode), "fast-exits",
             static_cast<int64_t>(fastExits));
  }
  log.Error("child exited too many times; giving up but staying up", "max", static_cast<int64_t>(kMaxFastExits));
  status.MarkFailed();
  co_await shutdown.Wait();
}

}  // namespace sentrel
