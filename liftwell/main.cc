// liftwell: installs IDE server versions, their documentation and assistant packages beside the
// bundled ones. Run through sudo by administrators.
#include <malloc.h>

#include <CLI/CLI.hpp>

#include "base/interrupt.h"
#include "liftwell/cmd/root.h"
#include "liftwell/cmd/standard_streams.h"

int main(int argc, char** argv) {
  // Buffers of 128 KiB and more (file copy and digest buffers, curl's receive buffers, the docs
  // unpacker's) come from and go back to the system on their own. With the allocator's adaptive
  // threshold, the first such buffer freed raises it to the buffer's size and the trim threshold to
  // twice that, so every later one stays in the heap or a thread's arena once freed, and the resident
  // size keeps the peak of each thread's buffers.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // SIGINT, SIGTERM, SIGHUP, SIGQUIT and a closed output stop the work in progress; the command removes
  // what it made, then the process ends by the same signal (SIGPIPE for a closed output).
  base::InstallInterruptHandler();
  std::unique_ptr<CLI::App> root = cmd::NewRootCommand();
  int exit_status = 0;
  errors::Status status = cmd::Execute(*root, argc, argv, cmd::InstallLogger, cmd::StandardOutput(), 0,
                                       base::InterruptToken(), &exit_status);
  base::ReraiseIfInterrupted();
  if (!status) {
    cmd::WriteStandardError("Error: " + status.error().message() + "\n");
    base::ReraiseIfInterrupted();  // nobody reads standard error any more
    return 1;
  }
  return exit_status;
}
