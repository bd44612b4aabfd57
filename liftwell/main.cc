// liftwell: installs IDE server versions, their documentation and assistant packages beside the
// bundled ones. Run through sudo by administrators.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "base/interrupt.h"
#include "liftwell/cmd/root.h"

int main(int argc, char** argv) {
  // SIGINT/SIGTERM stop the work in progress; the command removes what it made, then the process ends
  // by the same signal.
  base::InstallInterruptHandler();
  std::unique_ptr<CLI::App> root = cmd::NewRootCommand();
  errors::Status status =
      cmd::Execute(*root, argc, argv, cmd::InstallLogger, std::cout, 0, base::InterruptToken());
  std::cout.flush();
  base::ReraiseIfInterrupted();
  if (!status) {
    std::string line = "Error: " + status.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
