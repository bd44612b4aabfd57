/*
 * Checks names, modes, errors and ownership of temporary files on a real file system. The fixture
 * points TMPDIR at a scratch directory, so calls with an empty directory land there and their
 * paths can be matched against root_. The ownership test remembers paths and descriptor numbers
 * past the life of their owners to see what was removed and closed.
 */
#include "base/tempfile.h"

#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "errors/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"

namespace base {
namespace {

class TempFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The override ends before the directory it names is removed.
    tmpdir_.reset();
    ASSERT_TRUE(scratch_.Remove());
  }
  // The order of these members matters: root_ reads the scratch path, and tmpdir_ is built from
  // root_.
  testsupport::ScratchDir scratch_{"tempfile-test-*", "/tmp"};
  std::string root_ = scratch_.path();
  std::optional<testsupport::ScopedEnv> tmpdir_{std::in_place, "TMPDIR", root_};
};

TEST_F(TempFileTest, TempDirFollowsTmpdir) {
  EXPECT_EQ(TempDir(), root_);
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempDir(), "/tmp");
}

TEST_F(TempFileTest, FileIsPrivateExclusiveAndNamedByPattern) {
  auto a = CreateTemp("", "lumicore-*.tar.gz");
  auto b = CreateTemp("", "lumicore-*.tar.gz");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_TRUE(std::regex_match(a->path, std::regex(root_ + "/lumicore-[0-9]+\\.tar\\.gz")));
  // The mask drops the file type from st_mode but keeps the permission, set-id and sticky bits, so
  // the mode must be exactly 0600.
  EXPECT_EQ(Stat(a->path)->st_mode & 07777, 0600u);
  close(a->fd);
  close(b->fd);
  // Covers two cases at once: a directory that already ends in a slash gets no second one, and a
  // pattern without a star has the digits appended.
  auto c = CreateTemp(root_ + "/", "nostar");
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::regex_match(c->path, std::regex(root_ + "/nostar[0-9]+")));
  close(c->fd);
}

TEST_F(TempFileTest, DirectoryIsPrivate) {
  auto d = MakeTempDir("", "extract-*");
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::regex_match(*d, std::regex(root_ + "/extract-[0-9]+")));
  EXPECT_EQ(Stat(*d)->st_mode & 07777, 0700u);
}

TEST_F(TempFileTest, ErrorsNameThePath) {
  auto missing = CreateTemp(root_ + "/missing", "x-*");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing, errors::testing::ErrnoIs(ENOENT));
  // A failed open names the file that was tried, digits included, so only the part before them is
  // searched for. The directory error below shows the pattern with its star and can be compared in
  // full.
  EXPECT_NE(missing.error().message().find(root_ + "/missing/x-"), std::string::npos);
  auto dir = MakeTempDir(root_ + "/missing", "d-*");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "mkdirtemp " + root_ + "/missing/d-*: no such file or directory");
  EXPECT_FALSE(CreateTemp("", "a/b-*"));
}

TEST_F(TempFileTest, RemoveAllNeverFollowsLinks) {
  std::string outside = MakeTempDir("", "outside-*").value();
  ASSERT_TRUE(WriteAll(CreateTemp(outside, "keep-*")->fd, "x", "keep"));
  std::string tree = MakeTempDir("", "tree-*").value();
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0555), 0);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
  ASSERT_TRUE(RemoveAll(tree));
  EXPECT_FALSE(Lstat(tree));
  // The link went with the tree, while the directory it pointed to is still there.
  EXPECT_TRUE(Stat(outside));
  EXPECT_TRUE(RemoveAll(root_ + "/does-not-exist"));
}

// F_GETFD changes nothing and fails on a closed number. The answer holds only until the number is
// used again, so it is asked soon after the close.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(TempFileTest, TemporaryFileIsGoneOnEveryWayOutUnlessKept) {
  // Declared outside the block, so both can be checked once the owner is gone.
  std::string path;
  int fd = -1;
  {
    auto tmp = TemporaryFile::Create("", ".selected-*.json");
    ASSERT_TRUE(tmp) << tmp.error().message();
    path = tmp->path();
    fd = tmp->fd();
    EXPECT_TRUE(std::regex_match(path, std::regex(root_ + "/\\.selected-[0-9]+\\.json")));
    EXPECT_EQ(Stat(path)->st_mode & 07777, 0600u);
    ASSERT_TRUE(WriteAll(tmp->fd(), "data", path));
  }
  EXPECT_FALSE(Lstat(path));
  EXPECT_FALSE(IsOpen(fd));

  // Moved on: only the last owner removes it, once.
  std::optional<TemporaryFile> owner;
  {
    auto tmp = TemporaryFile::Create(root_, "moved-*");
    ASSERT_TRUE(tmp);
    path = tmp->path();
    // The local object still ends with this block, but the move marked it as kept, so its
    // destructor leaves the file alone.
    owner.emplace(std::move(*tmp));
  }
  EXPECT_TRUE(Lstat(path));
  // The Result is a temporary that ends with this statement; once moved from, it has nothing left
  // to remove.
  TemporaryFile other = std::move(*TemporaryFile::Create(root_, "other-*"));
  const std::string other_path = other.path();
  other = std::move(*owner);  // the file `other` held is removed; it now holds the moved one
  EXPECT_FALSE(Lstat(other_path));
  EXPECT_TRUE(Lstat(path));
  // The object in here was moved from, so destroying it must not remove the file that now belongs
  // to `other`.
  owner.reset();
  EXPECT_TRUE(Lstat(path));
  ASSERT_TRUE(other.Close());
  EXPECT_EQ(other.fd(), -1);
  EXPECT_TRUE(other.Close());  // closing twice is harmless
  EXPECT_TRUE(Lstat(path));    // closed, not removed
  { TemporaryFile gone = std::move(other); }
  EXPECT_FALSE(Lstat(path));

  // Kept: the file stays, the descriptor does not.
  {
    auto tmp = TemporaryFile::Create(root_, "kept-*");
    ASSERT_TRUE(tmp);
    fd = tmp->fd();
    // Copied out, as the reference that Keep returns ends with tmp.
    path = tmp->Keep();
  }
  EXPECT_TRUE(Lstat(path));
  EXPECT_FALSE(IsOpen(fd));

  auto missing = TemporaryFile::Create(root_ + "/missing", "x-*");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing, errors::testing::ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace base
