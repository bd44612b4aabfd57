#include <malloc.h>

#include <string>
#include <vector>

#include "sentrel/keeper.h"
#include "sentrel/run.h"
#include "sentrel/supervise.h"
#include "slogger/batch_sink.h"
#include "slogger/slogger.h"
#ifdef SENTREL_IO_URING
#include "sentrel/uring_probe.h"
#endif

int main(int argc, char** argv) {
#ifdef SENTREL_IO_URING
  sentrel::requireIoUringOrHandOver(argv, 2);
#endif
  // Buffers of large request heads (up to 1 MiB each) come from and go back to the system on their
  // own: with the allocator's adaptive threshold they would stay in the heap once freed, and the
  // resident size would keep the peak of every burst of unfinished heads.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // What the child leaves behind is handed to sentrel, which ends it with the session; should
  // sentrel be killed, the keeper ends the session's process group. The keeper is forked first,
  // while this process is small and has no thread: its pages stay shared with sentrel's.
  if (auto st = sentrel::startKeeper(); !st) {
    slogger::New(std::make_shared<slogger::BatchSink>(2), slogger::kInfo, "sentrel")
        .Warn("could not start the session keeper; a killed sentrel may leave the child's helpers running", "error",
              st.error());
  }
  sentrel::adoptOrphans();
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = sentrel::run(args, 1, 2);
  sentrel::endKeeper();
  return status;
}
