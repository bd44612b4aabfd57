#include "sentrel/supervise.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.h"
#include "base/process.h"
#include "sentrel/keeper.h"

extern char** environ;

namespace sentrel {
namespace {

using namespace asio::experimental::awaitable_operators;

// Ends every process left over from the child's tree, when sentrel is their subreaper:
// descendants the child left behind (language servers, build tools) were handed to sentrel when
// their parent ended. SIGTERM first, SIGKILL after `grace` to those still there. The keeper is
// sentrel's child too, but no leftover: it stays until sentrel ends.
std::vector<pid_t> orphans() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  const pid_t keeper = sessionGroup();
  auto entries = base::ListDir("/proc");
  if (!entries) return out;
  for (const auto& e : *entries) {
    char* end = nullptr;
    long pid = std::strtol(e.name.c_str(), &end, 10);
    if (end == e.name.c_str() || *end != '\0') continue;
    auto stat = base::ReadFile("/proc/" + e.name + "/stat");  // fails once the process is gone
    if (!stat) continue;
    // "pid (comm) state ppid ...": comm may hold anything, so read after its last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self && pid != keeper)
      out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

void reapOrphans() {
  for (pid_t pid : orphans()) ::waitpid(pid, nullptr, WNOHANG);
}

bool isSubreaper() {
  int subreaper = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper;
}

// Collects what the child left behind as it ends, while sentrel is its subreaper: a child that is
// restarted for days would otherwise pile up zombies until the shutdown. The running child (pid
// in `running`, 0 between runs) is never touched here: its end is seen through its own pidfd.
// Runs until cancelled.
asio::awaitable<void> reapLeftoversAsTheyEnd(const pid_t& running) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set childEnded(ex, SIGCHLD);
  for (;;) {
    for (pid_t pid : orphans())
      if (pid != running) ::waitpid(pid, nullptr, WNOHANG);
    auto [ec, sig] = co_await childEnded.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

bool adoptOrphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

asio::awaitable<void> endOrphans(const slogger::Logger& log, std::chrono::milliseconds grace) {
  if (!isSubreaper()) co_return;
  reapOrphans();
  auto left = orphans();
  if (left.empty()) co_return;
  log.Info("ending processes the child left behind", "count", static_cast<int64_t>(left.size()));
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    reapOrphans();
    left = orphans();
    if (left.empty()) co_return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer t(ex, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  log.Warn("processes left behind did not exit in time; sending SIGKILL", "count", static_cast<int64_t>(left.size()));
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  for (pid_t pid : left) ::waitpid(pid, nullptr, 0);
}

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
      return errors::Fail(port.error(), "choosing a loopback port for the child");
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
                                   std::chrono::milliseconds grace, pid_t* running) {
  base::ProcessSpec spec{.argv = cmd.args, .env = cmd.env};
  spec.stdout_mode = base::Output::kFd;
  spec.stdout_fd = cmd.stdoutFd;
  spec.stderr_mode = base::Output::kFd;
  spec.stderr_fd = cmd.stderrFd;
  spec.die_with_parent = true;
  spec.open_files = cmd.openFiles;
  spec.process_group = cmd.processGroup;
  auto started = base::StartProcess(spec);
  if (!started) co_return RunResult{-1, false, started.error()};
  base::ChildProcess child = std::move(*started);
  const pid_t pid = child.pid;
  if (running) *running = pid;

  auto ex = co_await asio::this_coro::executor;
  // The descriptor stays the child's: the watcher only waits on a duplicate.
  asio::posix::stream_descriptor ended(ex, ::dup(child.pidfd.get()));
  Event done(ex);

  // Stops the child once the shutdown context ends, unless it ends first.
  auto watch = [&]() -> asio::awaitable<void> {
    co_await (done.Wait() || shutdown.Wait());
    if (done.IsSet()) co_return;
    log.Info("propagating SIGTERM to child", "pid", static_cast<int64_t>(pid));
    base::SignalProcess(child, SIGTERM);
    asio::steady_timer timer(ex, grace);
    auto first = co_await (done.Wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1 && !done.IsSet()) {
      log.Warn("child did not exit in time; sending SIGKILL");
      base::SignalProcess(child, SIGKILL);
    }
  };
  auto reap = [&]() -> asio::awaitable<RunResult> {
    RunResult r;
    std::optional<base::ProcessResult> end;
    // Only the pidfd says whether the child has ended: an error of the wait on it is no end of the
    // child. A wake-up that did not find the child ended (the wait failed) is followed by a moment's
    // pause before the next wait, so that a wait that keeps failing cannot spin.
    end = base::TryReap(child);
    while (!end) {
      co_await ended.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      end = base::TryReap(child);
      if (end) break;
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      end = base::TryReap(child);
    }
    done.Set();
    if (running) *running = 0;
    if (end && end->signal == 0) r.exitCode = end->exit_code;
    r.shutdownSeen = shutdown.Done();
    co_return r;
  };
  RunResult result = co_await (watch() && reap());
  co_return result;
}

namespace {

asio::awaitable<void> superviseRuns(ShutdownContext& shutdown, const slogger::Logger& log, int outFd, int errFd,
                                    childStatus& status, const config& cfg, const Timings& timings, pid_t& running) {
  int fastExits = 0;
  while (fastExits < kMaxFastExits) {
    if (shutdown.Done()) co_return;
    Command cmd{cfg.childArgs, childEnv(), outFd, errFd, cfg.childOpenFiles};
    if (sessionGroup() != 0) cmd.processGroup = sessionGroup();
    std::string joined;
    for (size_t i = 0; i < cfg.childArgs.size(); i++) joined += (i ? " " : "") + cfg.childArgs[i];
    log.Info("starting child", "cmd", joined);
    auto started = std::chrono::steady_clock::now();
    RunResult r = co_await runOnce(shutdown, log, cmd, timings.killGrace, &running);
    if (r.shutdownSeen) {
      log.Info("child stopped after signal; shutting down");
      co_await endOrphans(log, timings.killGrace);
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
  co_await endOrphans(log, timings.killGrace);
}

}  // namespace

asio::awaitable<void> superviseLoop(ShutdownContext& shutdown, const slogger::Logger& log, int outFd, int errFd,
                                    childStatus& status, config cfg, Timings timings) {
  pid_t running = 0;
  if (!isSubreaper()) {
    co_await superviseRuns(shutdown, log, outFd, errFd, status, cfg, timings, running);
    co_return;
  }
  // The reaper is cancelled when supervision returns; endOrphans has collected the rest by then.
  co_await (superviseRuns(shutdown, log, outFd, errFd, status, cfg, timings, running) ||
            reapLeftoversAsTheyEnd(running));
}

}  // namespace sentrel
