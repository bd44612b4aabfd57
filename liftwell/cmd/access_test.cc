/*
 * Tries checkInstallDirWritable with real users, modes and mounts on a scratch directory. Where a
 * test needs another identity or a private mount, it runs the check in a forked child that sends
 * the message back through a pipe, so the test process keeps its own user and mounts. Tests that
 * depend on root are skipped for other users.
 */
#include "liftwell/cmd/access.h"

#include <fcntl.h>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/tempfile.h"
#include "errors/matchers.h"
#include "tests/support/scratch_dir.h"

namespace cmd {
namespace {

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Others may enter the directory but not write to it. Without the right to enter, stat on a
    // path below it would fail first and give a different message.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { ASSERT_TRUE(scratch_.Remove()); }

  // Runs `fn` in a child process and returns the message it reports, or nullopt when the child could
  // not set itself up (it exits with status 2 then).
  static std::optional<std::string> InChild(const std::function<std::string()>& fn) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string msg = fn();
      (void)!write(fds[1], msg.data(), msg.size());
      // _exit leaves out the exit handlers and stdio buffers inherited from the test process,
      // which would otherwise run or be written twice.
      _exit(0);
    }
    // While the parent holds a write end open, its read loop never sees the end of the data.
    close(fds[1]);
    std::string msg;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting only after the pipe is drained means a long message cannot leave the child stuck in
    // write.
    waitpid(pid, &status, 0);
    if (WEXITSTATUS(status) == 2) return std::nullopt;
    return msg;
  }

  static std::string Message(const std::string& path) {
    auto st = checkInstallDirWritable(path);
    return st ? "" : st.error().message();
  }

  // The check's message ("" = passed) for a process that has dropped to `uid`.
  static std::string CheckAs(uid_t uid, const std::string& path) {
    return InChild([&] {
             // The group goes first: once the user is no longer root, setgid is refused.
             if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
             return Message(path);
           })
        .value_or("could not switch user");
  }

  testsupport::ScratchDir scratch_{"access-test-*", "/tmp"};
  std::string dir_ = scratch_.path();
};

TEST_F(AccessTest, RootPassesForExistingAndMissingPaths) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(checkInstallDirWritable(dir_));
  EXPECT_TRUE(checkInstallDirWritable(dir_ + "/not/yet/there"));
  EXPECT_TRUE(checkInstallDirWritable("relative-not-there"));
}

TEST_F(AccessTest, OrdinaryUserIsNamedWithTheNearestExistingAncestor) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to switch users";
  EXPECT_EQ(CheckAs(65534, dir_ + "/lumicore-server/sub"), "nobody does not have write permission to " + dir_);
  // This expects a uid without an entry in the user database, so the message falls back to the
  // number.
  EXPECT_EQ(CheckAs(54321, dir_), "uid=54321 does not have write permission to " + dir_);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  EXPECT_EQ(CheckAs(65534, dir_ + "/missing"), "");
}

TEST_F(AccessTest, FileInThePathCannotBeStatted) {
  auto tf = base::CreateTemp(dir_, "plain-*");
  ASSERT_TRUE(tf);
  close(tf->fd);
  // A path below a plain file gives ENOTDIR, not ENOENT, so the check stops at once instead of
  // climbing to the directory above.
  auto st = checkInstallDirWritable(tf->path + "/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "cannot stat " + tf->path + "/sub: stat " + tf->path + "/sub: not a directory");
  EXPECT_THAT(st, errors::testing::ErrnoIs(ENOTDIR));
}

TEST_F(AccessTest, ReadOnlyFileSystemFailsEvenForRoot) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to mount";
  // A read-only tmpfs in a private mount namespace of a child process.
  std::string mnt = dir_ + "/ro";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  auto msg = InChild([&] {
    // Making every mount private first keeps the tmpfs from spreading to the namespace the child
    // came from.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", mnt.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
      _exit(2);
    }
    // The check climbs from the missing name to the mount itself. Root passes the permission bits,
    // but not a read-only mount.
    return Message(mnt + "/lumicore");
  });
  if (!msg) GTEST_SKIP() << "mount namespaces are not available here";
  EXPECT_EQ(*msg, "access check on " + mnt + " failed: read-only file system");
}

}  // namespace
}  // namespace cmd
