#include "liftwell/internal/installer/background_flush.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

#include "liftwell/internal/filevalidator/test_util.h"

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

// Started and stopped at once, after a while, and on a directory that cannot be opened: it always
// stops promptly and never changes what is written.
TEST_F(BackgroundFlushTest, StopsWhenDestroyed) {
  { BackgroundFlush flush(dir_); }
  {
    BackgroundFlush flush(dir_);
    for (int i = 0; i < 50; ++i) archive_test::WriteFile(dir_ + "/f" + std::to_string(i), std::string(4096, 'x'));
  }
  { BackgroundFlush flush(dir_ + "/missing"); }
  EXPECT_EQ(archive_test::ReadAll(dir_ + "/f49"), std::string(4096, 'x'));
}

}  // namespace
}  // namespace installer
