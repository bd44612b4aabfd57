// Running other programs.
//
//   base::ProcessSpec spec{.argv = {"tar", "xzf", archive, "-C", dir}};
//   spec.stdout_mode = base::Output::kDiscard;
//   auto r = base::RunProcess(spec, stop_token);
//   if (!r) ...                          // could not start: `exec: "tar": executable file not found in $PATH`
//   if (!r->Success()) r->ExitError()    // "exit status 2" / "signal: killed"
//
// A program that is not ours (an unpacked server binary) runs with spec.own_group, so that whatever
// it leaves behind ends with it, even when we are killed.
//
// Standard input is the null device unless spec.stdin_fd is given. The program is looked up on PATH
// unless argv[0] holds a slash. The environment is the caller's unless `env` is given. A program that
// may hang gets a spec.time_limit.
//
// A supervisor starts the program and waits for it itself:
//
//   spec.die_with_parent = true;                 // SIGKILL to the child if we die
//   auto child = base::StartProcess(spec);       // child->pidfd becomes readable when it ends
//   base::SignalProcess(*child, SIGTERM);
//   if (auto end = base::TryReap(*child)) ...    // never blocks
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/files.h"
#include "errors/error.h"

namespace base {

enum class Output {
  kDiscard,  // the null device
  kCapture,  // collected into ProcessResult
  kInherit,  // the caller's own stream
  kFd,       // the descriptor in stdout_fd / stderr_fd
};

struct ProcessSpec {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt = inherit
  std::string dir;                              // working directory; empty = inherit
  Output stdout_mode = Output::kDiscard;
  Output stderr_mode = Output::kDiscard;
  /// When the stop token fires: SIGTERM to the child, then SIGKILL after this grace.
  std::chrono::milliseconds kill_grace{2000};
  int stdout_fd = -1;  // with Output::kFd
  int stderr_fd = -1;  // with Output::kFd
  /// Standard input: this descriptor when set (for example a pipe's reading end), else the null device.
  int stdin_fd = -1;
  /// The child gets SIGKILL when the thread that started it ends (the process dying included), and
  /// inherits no descriptor beyond the three standard ones.
  bool die_with_parent = false;
  /// The child's soft limit on open descriptors (never above the hard limit); unset, it inherits
  /// this process's. Only with die_with_parent.
  std::optional<std::uint64_t> open_files;
  /// RunProcess only. The child leads a process group of its own, and nothing it starts outlives it:
  /// once it has exited (or the stop token has ended it), what it wrote so far is its output, a
  /// background process still holding its pipes is not waited for, and the whole group gets SIGTERM,
  /// then SIGKILL after kill_grace. As with die_with_parent, the child inherits no other descriptor
  /// and gets SIGKILL when the calling thread ends; should this process die by SIGKILL, a keeper
  /// process (base/group_keeper.h) ends the group.
  bool own_group = false;
  /// The process group the child joins before it runs the program (0: a new one that it leads);
  /// unset, it stays in this process's. A group other than 0 must exist in this session.
  std::optional<pid_t> process_group;
  /// RunProcess only. Once this much time has passed since the start, the program is ended as the stop
  /// token would end it, and RunProcess returns ErrTimeLimit(); unset, it may run for ever.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ProcessResult {
  int exit_code = -1;  // when it exited normally, else -1
  int signal = 0;      // the signal that ended it, else 0
  std::string out;     // captured standard output
  std::string err;     // captured standard error
  bool Success() const { return signal == 0 && exit_code == 0; }
  /// "exit status N" or "signal: <name>" (for example "signal: killed"), carrying nothing else.
  errors::Error ExitError() const;
};

/// Starts the program and waits for it to end (or for the stop token or the time limit, which end it).
/// An error means it could not be started (the cause carries the system error number), or that it
/// was stopped by the token (then the error is ErrStopped()) or at the time limit (ErrTimeLimit()).
errors::Result<ProcessResult> RunProcess(const ProcessSpec& spec, std::stop_token stop = {});

/// The error RunProcess returns when its stop token ended the child.
const errors::Error& ErrStopped();

/// The error RunProcess returns when the spec's time limit ended the child (and no stop came).
const errors::Error& ErrTimeLimit();

/// A started program: its process id and a pidfd that becomes readable when it ends.
struct ChildProcess {
  pid_t pid = -1;
  UniqueFd pidfd;
};

/// Starts the program without waiting, for a caller that waits on the pidfd. Output modes may be
/// kDiscard, kInherit or kFd. The error names the program as RunProcess does.
errors::Result<ChildProcess> StartProcess(const ProcessSpec& spec);

/// Sends `sig` through the pidfd; a child that has already ended is no error.
void SignalProcess(const ChildProcess& child, int sig);

/// Reaps the child when it has ended (its status), nullopt while it runs. Never blocks.
std::optional<ProcessResult> TryReap(ChildProcess& child);

/// "signal: killed" style text for a signal number.
std::string SignalText(int signo);

}  // namespace base
