#include "base/install_lock.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/tempfile.h"
#include "tests/support/scratch_dir.h"

namespace base {
namespace {

// flock locks belong to open file descriptions, so a second open in this process behaves like another
// command; the check in a child process shows the same across processes.
TEST(InstallLockTest, SecondHolderIsRefusedAtOnce) {
  testsupport::ScratchDir scratch("lock-test-*", "/tmp");
  const std::string& dir = scratch.path();
  {
    auto first = LockInstallDir(dir);
    ASSERT_TRUE(first);
    auto second = LockInstallDir(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "another liftwell command is changing " + dir + "; try again when it has finished");
    pid_t pid = fork();
    if (pid == 0) _exit(LockInstallDir(dir) ? 0 : 7);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
  }
  EXPECT_TRUE(LockInstallDir(dir));  // released with the first holder
  ASSERT_TRUE(scratch.Remove());
}

// A first install used to lock the nearest existing ancestor, and a second command started once the
// first had created the directory locked the new directory and ran alongside. Now the lock is the
// directory's in both cases: taking it makes the missing directories, and releasing it removes them
// again unless something was put in them.
TEST(InstallLockTest, MissingDirectoryIsMadeAndLockedSoLaterCommandsContend) {
  testsupport::ScratchDir scratch("lock-test-*", "/tmp");
  const std::string& dir = scratch.path();
  std::string target = dir + "/not/yet";
  {
    auto held = LockInstallDir(target);
    ASSERT_TRUE(held);
    auto st = Lstat(target);
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISDIR(st->st_mode));
    // The second command finds the directory existing and is refused, in this process and in another.
    auto second = LockInstallDir(target);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "another liftwell command is changing " + target + "; try again when it has finished");
    pid_t pid = fork();
    if (pid == 0) _exit(LockInstallDir(target) ? 0 : 7);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // Another install directory beside it is not held up.
    EXPECT_TRUE(LockInstallDir(dir + "/other"));
  }
  EXPECT_FALSE(Lstat(dir + "/not")) << "nothing was installed, so nothing is left";

  {
    auto held = LockInstallDir(target);
    ASSERT_TRUE(held);
    ASSERT_EQ(::mkdir((target + "/1.0").c_str(), 0755), 0);
  }
  EXPECT_TRUE(Lstat(target + "/1.0")) << "what the command installed stays";
  ASSERT_TRUE(scratch.Remove());
}

TEST(InstallLockTest, ConcurrentFirstCommandsGetOneLock) {
  testsupport::ScratchDir scratch("lock-test-*", "/tmp");
  const std::string& dir = scratch.path();
  for (int round = 0; round < 20; ++round) {
    std::string target = dir + "/r" + std::to_string(round) + "/store";
    // go: closed to start every contender at once; hold: closed when all have tried; results: one
    // byte per contender.
    int go[2], hold[2], results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        close(hold[1]);
        close(results[0]);
        char c;
        (void)!read(go[0], &c, 1);
        auto lock = LockInstallDir(target);
        char got = lock ? '1' : '0';
        (void)!write(results[1], &got, 1);
        (void)!read(hold[0], &c, 1);
        _exit(0);
      }
      kids.push_back(pid);
    }
    close(results[1]);
    close(go[0]);
    close(hold[0]);
    close(go[1]);
    int holders = 0;
    for (int k = 0; k < 4; ++k) {
      char c = 0;
      ASSERT_EQ(read(results[0], &c, 1), 1);
      holders += c == '1';
    }
    EXPECT_EQ(holders, 1) << "round " << round;
    close(hold[1]);
    for (pid_t pid : kids) waitpid(pid, nullptr, 0);
    close(results[0]);
  }
  ASSERT_TRUE(scratch.Remove());
}

}  // namespace
}  // namespace base
