// Supervision of the child: the choice of its port, its environment, one run of it watched through
// a pidfd, and the loop that restarts it until shutdown or until it has failed too often.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/error.h"
#include "sentrel/cli.h"
#include "sentrel/shutdown.h"
#include "sentrel/timings.h"
#include "slogger/slogger.h"

namespace sentrel {

/// Consecutive fast exits after which the supervisor gives up.
inline constexpr int kMaxFastExits = 10;

/// Set once by the supervisor when it gives up; read by every forwarded request.
class childStatus {
 public:
  void MarkFailed() { failed_.store(true, std::memory_order_release); }
  bool Failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> failed_{false};
};

/// A port on 127.0.0.1 that was free a moment ago.
errors::Result<int> freeLoopbackPort();

/// Chooses the child's port when it is 0 and substitutes it for "{child-port}" in childArgs.
errors::Status resolveChildPort(config& cfg, const std::function<errors::Result<int>()>& chooser);

/// The names the child never sees in its environment.
const std::vector<std::string>& childEnvStrip();

/// The child's environment built from `entries` ("NAME=value", in order): the stripped names
/// dropped, HOME replaced by VXF_SERVICE_HOME when that is set.
std::vector<std::string> childEnv(const std::vector<std::string>& entries);
/// The same from the process's own environment.
std::vector<std::string> childEnv();

/// How the child is started: its arguments (program first, looked up on PATH when it has no
/// slash), its environment, and the descriptors that become its standard output and error.
struct Command {
  std::vector<std::string> args;
  std::vector<std::string> env;
  int stdoutFd = 1;
  int stderrFd = 2;
  /// The child's soft limit on open descriptors; unset, it inherits sentrel's.
  std::optional<std::uint64_t> openFiles;
  /// The process group the child joins: the session's (keeper.h); unset, sentrel's own.
  std::optional<pid_t> processGroup;
};

struct RunResult {
  int exitCode = -1;
  bool shutdownSeen = false;
  std::optional<errors::Error> error;
};

/// Runs the command once and waits for it to end; when the shutdown context ends meanwhile, the
/// child gets SIGTERM and, after `grace`, SIGKILL. `running`, when given, holds the child's pid
/// while it runs and 0 once it has been reaped.
asio::awaitable<RunResult> runOnce(ShutdownContext& shutdown, const slogger::Logger& log, const Command& cmd,
                                   std::chrono::milliseconds grace, pid_t* running = nullptr);

/// Makes sentrel the subreaper of the child's tree: processes the child leaves behind become
/// sentrel's children, so that endOrphans can end them. False when the system refuses.
bool adoptOrphans();

/// When sentrel is a subreaper: SIGTERM to every process the child left behind, SIGKILL after
/// `grace` to those still there, all reaped.
asio::awaitable<void> endOrphans(const slogger::Logger& log, std::chrono::milliseconds grace);

/// Runs and restarts the child until the shutdown context ends and the child is gone; then ends
/// what the child left behind (endOrphans). When sentrel is a subreaper, what earlier runs left
/// behind is collected as it ends meanwhile.
asio::awaitable<void> superviseLoop(ShutdownContext& shutdown, const slogger::Logger& log, int outFd, int errFd,
                                    childStatus& status, config cfg, Timings timings = {});

}  // namespace sentrel
