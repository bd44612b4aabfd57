#include "liftwell/internal/installer/background_flush.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/mount.h>
#include <sys/stat.h>

#include "tests/support/archive_fixture.h"
#include "tests/support/wait_for.h"

namespace installer {
namespace {

class BackgroundFlushTest : public archive_test::ScratchTest {};

TEST_F(BackgroundFlushTest, SameFileSystemLooksAtTheNearestExistingParent) {
  EXPECT_TRUE(SameFileSystem(dir_, dir_ + "/not/made/yet"));
  EXPECT_TRUE(SameFileSystem(dir_, ""));  // the working directory, as an empty install directory means
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const std::string other = dir_ + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  EXPECT_FALSE(SameFileSystem(dir_, other));
  EXPECT_FALSE(SameFileSystem(dir_, other + "/not/made/yet"));
  EXPECT_TRUE(SameFileSystem(other, other + "/x"));
  ASSERT_EQ(::umount(other.c_str()), 0);
}

// The threads of this process: the flush's own thread is the only one it makes.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once it is `n`: a joined thread leaves the task list a moment after the join
// returns. Bounded (10 s) as a guard only; the caller compares.
size_t ThreadCountOnce(size_t n) {
  testsupport::WaitFor([n] { return ThreadCount() == n; });
  return ThreadCount();
}

// Started and stopped at once, after a while, and on a directory that cannot be opened: a flush runs
// on a thread of its own while it lives, a directory that cannot be opened starts none, and every
// flush has ended and been joined when it is destroyed.
TEST_F(BackgroundFlushTest, StopsWhenDestroyed) {
  const size_t before = ThreadCount();
  { BackgroundFlush flush(dir_); }
  EXPECT_EQ(ThreadCountOnce(before), before);
  {
    BackgroundFlush flush(dir_);
    EXPECT_EQ(ThreadCount(), before + 1);
    for (int i = 0; i < 50; ++i) archive_test::WriteFile(dir_ + "/f" + std::to_string(i), std::string(4096, 'x'));
  }
  EXPECT_EQ(ThreadCountOnce(before), before);
  {
    BackgroundFlush flush(dir_ + "/missing");
    EXPECT_EQ(ThreadCount(), before);
  }
}

}  // namespace
}  // namespace installer
