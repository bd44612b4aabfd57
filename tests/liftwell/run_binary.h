// Runs a built program as a user would: arguments, environment, standard input text; collects
// standard output, standard error and the exit status.
#pragma once

#include <string>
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

/// The path of a built program: BIN_DIR "/" name.
std::string BinPath(const std::string& name);

}  // namespace testing_support
