#include "base/install_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/tempfile.h"

namespace base {
namespace {

// flock locks belong to open file descriptions, so a second open in this process behaves like another
// command; the check in a child process shows the same across processes.
TEST(InstallLockTest, SecondHolderIsRefusedAtOnce) {
  std::string dir = MakeTempDir("/tmp", "lock-test-*").value();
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
  ASSERT_TRUE(RemoveAll(dir));
}

TEST(InstallLockTest, MissingDirectoryLocksNearestAncestorAndCreatesNothing) {
  std::string dir = MakeTempDir("/tmp", "lock-test-*").value();
  std::string target = dir + "/not/yet";
  auto held = LockInstallDir(target);
  ASSERT_TRUE(held);
  EXPECT_FALSE(LockInstallDir(dir));
  EXPECT_FALSE(Lstat(dir + "/not"));
  ASSERT_TRUE(RemoveAll(dir));
}

}  // namespace
}  // namespace base
