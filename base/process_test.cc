#include "base/process.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace base {
namespace {

TEST(ProcessTest, CapturesOutputAndStatusSeparately) {
  ProcessSpec spec{.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"}};
  spec.stdout_mode = Output::kCapture;
  spec.stderr_mode = Output::kCapture;
  auto r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->Success());
  EXPECT_EQ(r->ExitError().message(), "exit status 3");
}

TEST(ProcessTest, StdinIsTheNullDeviceAndEnvironmentIsAsGiven) {
  ProcessSpec spec{.argv = {"sh", "-c", "cat; echo \"[$FOO][$HOME]\""}, .env = std::vector<std::string>{"FOO=bar"}};
  spec.stdout_mode = Output::kCapture;
  auto r = RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "[bar][]\n");
  EXPECT_TRUE(r->Success());
}

TEST(ProcessTest, SignalEndsAreReported) {
  ProcessSpec spec{.argv = {"sh", "-c", "kill -KILL $$"}};
  auto r = RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->ExitError().message(), "signal: killed");
}

TEST(ProcessTest, StartFailures) {
  auto missing = RunProcess({.argv = {"no-such-program-xyz"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  auto not_exec = RunProcess({.argv = {"/tmp"}});  // a directory cannot run
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error().message(), "fork/exec /tmp: permission denied");
}

TEST(ProcessTest, StopTokenEndsTheChildEvenWhenItIgnoresTerm) {
  std::stop_source src;
  ProcessSpec spec{.argv = {"sh", "-c", "trap '' TERM; sleep 30 & wait; sleep 30"},
                   .kill_grace = std::chrono::milliseconds(200)};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    src.request_stop();
  });
  auto r = RunProcess(spec, src.get_token());
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrStopped()));
}

TEST(ProcessTest, BlockedSignalsAreNotInherited) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  ProcessSpec spec{.argv = {"sh", "-c", "kill -TERM $$; sleep 5"}};
  auto r = RunProcess(spec);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, SIGTERM);
}

}  // namespace
}  // namespace base
