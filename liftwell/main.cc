// liftwell: installs IDE server versions, their documentation and assistant packages beside the
// bundled ones. Run through sudo by administrators.
#include <CLI/CLI.hpp>

#include "base/interrupt.h"
#include "liftwell/cmd/root.h"
#include "liftwell/cmd/standard_streams.h"

int main(int argc, char** argv) {
  // SIGINT, SIGTERM, SIGHUP, SIGQUIT and a closed output stop the work in progress; the command removes
  // what it made, then the process ends by the same signal (SIGPIPE for a closed output).
  base::InstallInterruptHandler();
  std::unique_ptr<CLI::App> root = cmd::NewRootCommand();
  errors::Status status =
      cmd::Execute(*root, argc, argv, cmd::InstallLogger, cmd::StandardOutput(), 0, base::InterruptToken());
  base::ReraiseIfInterrupted();
  if (!status) {
    cmd::WriteStandardError("Error: " + status.error().message() + "\n");
    base::ReraiseIfInterrupted();  // nobody reads standard error any more
    return 1;
  }
  return 0;
}
