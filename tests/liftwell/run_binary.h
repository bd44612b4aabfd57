// Runs a built program as a user would: arguments, environment, standard input text; collects
// standard output, standard error and the exit status.
#pragma once

#include <chrono>

#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct RunResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

/// Runs `argv` (argv[0] a path) with `stdin_text` on standard input; `env` entries ("NAME=value") are
/// added to (or replace in) the test's own environment.
RunResult RunBinary(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                    const std::vector<std::string>& env = {});

/// Runs `argv` with standard input empty and nobody reading `stream` (1: standard output, 2: standard
/// error): its pipe's reading end is closed before the program writes, as after `| head -c0`.
RunResult RunWithoutReader(const std::vector<std::string>& argv, int stream, const std::vector<std::string>& env = {});

/// A started program and the test's ends of its three standard streams.
struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

/// Starts `argv` (argv[0] a path) with `env` entries ("NAME=value") added to (or replacing in) the test's
/// own environment, its standard streams on pipes. Throws when it cannot start.
Spawned SpawnWithPipes(const std::vector<std::string>& argv, const std::vector<std::string>& env);

/// Starts the binary with no input, kills it with SIGKILL after `delay` (if it still runs then) and
/// reaps it.
void RunAndKill(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::chrono::microseconds delay);

/// Starts `argv` (argv[0] a path) in the working directory `dir` with `env` entries added, its standard
/// streams on the null device, and returns once it runs that program (its /proc/<pid>/exe names it) and,
/// when `mapped` is given, once that file is mapped into it. The caller ends and reaps it.
pid_t StartUser(const std::vector<std::string>& argv, const std::string& dir, const std::vector<std::string>& env = {},
                const std::string& mapped = "");

/// Ends a process started by StartUser and reaps it.
void StopUser(pid_t pid);

/// Processes, zombies left out, one of whose arguments is exactly `word` (a marker a test gives the
/// programs it wants to find again).
std::vector<pid_t> ProcessesWithArgument(const std::string& word);

/// Waits until no process has `word` among its arguments; true when none has (false after 30 s, a
/// guard only).
bool AwaitNoProcessWithArgument(const std::string& word);

/// The path of a built program: BIN_DIR "/" name.
std::string BinPath(const std::string& name);

}  // namespace testing_support
