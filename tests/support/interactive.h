// Runs a built program whose standard input the test feeds while it runs: wait for a prompt, act on
// the store, answer, or send a signal.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/liftwell/run_binary.h"

namespace testsupport {

class Interactive {
 public:
  /// Starts `argv` with `env` entries added to the test's environment.
  Interactive(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Interactive();
  Interactive(const Interactive&) = delete;
  Interactive& operator=(const Interactive&) = delete;

  /// Collects standard output until it contains `text` (true) or the time is up (false).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Write(const std::string& text);
  void CloseInput();
  void Signal(int sig);
  /// Collects output until the program has closed its output (it ended) or the time is up; the input
  /// stays open, so a program that waits for an answer is not ended by the end of its input.
  bool WaitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// Closes the input, collects everything that is left and reaps the process.
  testing_support::RunResult Finish();

 private:
  void Pump(int timeout_ms);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  testing_support::RunResult result_;
};

}  // namespace testsupport
