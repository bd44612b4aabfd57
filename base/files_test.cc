#include "base/files.h"

#include <csignal>
#include <functional>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/paths.h"
#include "base/tempfile.h"
#include "errors/matchers.h"
#include "tests/support/as_nobody.h"
#include "tests/support/scratch_dir.h"

namespace base {
namespace {

using errors::testing::ErrnoIs;
using errors::testing::MessageIs;

class FilesTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(scratch_.Remove()); }
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  void Touch(std::string_view rel) const {
    UniqueFd fd(::open(Path(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
  }
  testsupport::ScratchDir scratch_{"files-test-*"};
  std::string root_ = scratch_.path();
};

// Ignores SIGPIPE while it lives, so a write into a closed pipe returns EPIPE instead of ending the test.
struct IgnoreSigpipe {
  IgnoreSigpipe() { old = ::signal(SIGPIPE, SIG_IGN); }
  ~IgnoreSigpipe() { ::signal(SIGPIPE, old); }
  sighandler_t old;
};

TEST_F(FilesTest, WriteAllGoesOnThroughShortWritesOfAFullPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  ASSERT_EQ(::fcntl(w.get(), F_SETFL, O_NONBLOCK), 0);  // a full pipe answers with short writes, then EAGAIN
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread reader([&] {
    char buf[3000];  // smaller than the pipe, so the writer keeps finding it full
    for (ssize_t n; (n = ::read(r.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  auto st = WriteAll(w.get(), data, "pipe");
  w = UniqueFd();
  reader.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes, or out of order";
}

TEST_F(FilesTest, WriteAllReportsABrokenPipe) {
  IgnoreSigpipe ignore;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd w(p[1]);
  ::close(p[0]);
  auto st = WriteAll(w.get(), std::string(100000, 'x'), "the pipe");
  EXPECT_THAT(st, MessageIs("write the pipe: broken pipe"));
  EXPECT_THAT(st, ErrnoIs(EPIPE));
}

TEST_F(FilesTest, WriteAllReportsAFullDisk) {
  const std::string mnt = Path("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  UniqueFd fd(::open((mnt + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  auto st = WriteAll(fd.get(), std::string(1 << 20, 'x'), "f");
  EXPECT_THAT(st, MessageIs("write f: no space left on device"));
}

TEST_F(FilesTest, MkdirAllMakesWhatIsMissingAndKeepsWhatIsThere) {
  ASSERT_TRUE(MkdirAll(Path("a/b/c"), 0750));
  EXPECT_TRUE(S_ISDIR(Stat(Path("a/b/c"))->st_mode));
  EXPECT_EQ(Stat(Path("a/b"))->st_mode & 0777, 0750u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // Existing, partly existing, through a link to a directory, ending in "..": all fine.
  ASSERT_EQ(::chmod(Path("a/b").c_str(), 0700), 0);
  EXPECT_TRUE(MkdirAll(Path("a/b"), 0755));
  EXPECT_EQ(Stat(Path("a/b"))->st_mode & 0777, 0700u);  // left as it was
  EXPECT_TRUE(MkdirAll(Path("a/b/d/e"), 0755));
  ASSERT_EQ(::symlink(Path("a").c_str(), Path("link").c_str()), 0);
  EXPECT_TRUE(MkdirAll(Path("link/f"), 0755));
  EXPECT_TRUE(S_ISDIR(Stat(Path("a/f"))->st_mode));
  EXPECT_TRUE(MkdirAll(Path("a/g/.."), 0755));

  // A file in the way, as the target or as a parent.
  Touch("file");
  EXPECT_THAT(MkdirAll(Path("file"), 0755), MessageIs("mkdir " + Path("file") + ": not a directory"));
  EXPECT_THAT(MkdirAll(Path("file/x/y"), 0755), MessageIs("mkdir " + Path("file") + ": not a directory"));
  EXPECT_THAT(MkdirAll(Path("file/x/y"), 0755), ErrnoIs(ENOTDIR));
}

TEST_F(FilesTest, ListDirGivesSortedEntriesWithTheirOwnTypes) {
  auto empty = ListDir(root_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(MkdirAll(Path("dir"), 0755));
  Touch("b-file");
  ASSERT_EQ(::symlink("dir", Path("a-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("c-fifo").c_str(), 0600), 0);
  auto list = ListDir(root_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].name, "a-link");
  EXPECT_EQ((*list)[0].type, S_IFLNK);  // the link itself, not what it points at
  EXPECT_EQ((*list)[1].name, "b-file");
  EXPECT_EQ((*list)[1].type, S_IFREG);
  EXPECT_EQ((*list)[2].name, "c-fifo");
  EXPECT_EQ((*list)[2].type, S_IFIFO);
  EXPECT_EQ((*list)[3].name, "dir");
  EXPECT_EQ((*list)[3].type, S_IFDIR);

  // Listing through a descriptor leaves it open and usable, and a second listing sees everything again.
  UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(ListDirAt(fd.get(), root_)->size(), 4u);
  ASSERT_EQ(ListDirAt(fd.get(), root_)->size(), 4u);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC);

  EXPECT_THAT(ListDir(Path("missing")), MessageIs("open " + Path("missing") + ": no such file or directory"));
  EXPECT_THAT(ListDir(Path("b-file")), MessageIs("open " + Path("b-file") + ": not a directory"));
}

// Never replaces what is at the target, and names both paths when it refuses or fails.
TEST_F(FilesTest, RenameNoReplaceRefusesAnythingAtTheTarget) {
  struct Case {
    const char* what;
    std::function<void()> make_target;  // what stands at "to" before the rename
    int errnum;                         // 0: renamed
  };
  const Case cases[] = {
      {"free name", [] {}, 0},
      {"a file", [this] { Touch("to"); }, EEXIST},
      {"an empty directory", [this] { ASSERT_EQ(::mkdir(Path("to").c_str(), 0755), 0); }, EEXIST},
      {"a dangling link", [this] { ASSERT_EQ(::symlink("nowhere", Path("to").c_str()), 0); }, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Touch("from");
    c.make_target();
    auto st = RenameNoReplace(Path("from"), Path("to"));
    if (c.errnum == 0) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_FALSE(Lstat(Path("from")));
      EXPECT_TRUE(Lstat(Path("to")));
    } else {
      EXPECT_THAT(st, MessageIs("rename " + Path("from") + " " + Path("to") + ": " + errors::ErrnoText(c.errnum)));
      EXPECT_THAT(st, ErrnoIs(c.errnum));
      EXPECT_TRUE(Lstat(Path("from"))) << "the source stays where it was";
    }
    ASSERT_TRUE(RemoveAll(Path("from")));
    ASSERT_TRUE(RemoveAll(Path("to")));
  }
  EXPECT_THAT(RenameNoReplace(Path("missing"), Path("to")), ErrnoIs(ENOENT));
}

TEST_F(FilesTest, CopyFileContentsCopiesFromThePositionToTheEnd) {
  std::string data(3 << 20, '\0');  // more than one pass of the plain loop's buffer
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 65536);
  {
    UniqueFd fd(::open(Path("src").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(WriteAll(fd.get(), data, "src"));
  }
  UniqueFd in(::open(Path("src").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(in.get(), 5, SEEK_SET), 5);
  // A regular file (the kernel copies) and a pipe (it cannot: the plain loop does).
  UniqueFd out(::open(Path("dst").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(CopyFileContents(in.get(), out.get(), Path("src"), Path("dst")));
  EXPECT_TRUE(ReadFile(Path("dst")).value() == data.substr(5));

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  ASSERT_EQ(::lseek(in.get(), 0, SEEK_SET), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(r.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  auto st = CopyFileContents(in.get(), w.get(), Path("src"), "pipe");
  w = UniqueFd();
  reader.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(got == data);
}

// Each side's failure names its own path. /proc/self/mem opens, the kernel declines to copy it, and
// every read at offset 0 fails (nothing is mapped there).
TEST_F(FilesTest, CopyFileContentsNamesTheFileThatFailed) {
  UniqueFd in(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
  if (!in) GTEST_SKIP() << "no /proc/self/mem";
  UniqueFd out(::open(Path("dst").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  EXPECT_THAT(CopyFileContents(in.get(), out.get(), "/proc/self/mem", Path("dst")),
              MessageIs("read /proc/self/mem: input/output error"));

  Touch("src");
  {
    UniqueFd fd(::open(Path("src").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(WriteAll(fd.get(), "data", "src"));
  }
  UniqueFd src(::open(Path("src").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full) GTEST_SKIP() << "no /dev/full";
  EXPECT_THAT(CopyFileContents(src.get(), full.get(), Path("src"), "/dev/full"),
              MessageIs("write /dev/full: no space left on device"));
}

using testsupport::AsNobody;

// A file that may not be unlinked is reported with the unlink's own cause, not as "not a directory"
// from the attempt to open it as one.
TEST_F(FilesTest, RemoveAllReportsTheUnlinksOwnRefusal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to another user";
  // A sticky directory lets nobody remove only their own files; these belong to root.
  const std::string sticky = Path("sticky");
  ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  Touch("sticky/file");
  ASSERT_TRUE(MkdirAll(Path("sticky/tree"), 0777));
  ASSERT_EQ(::chmod(Path("sticky/tree").c_str(), 01777), 0);
  Touch("sticky/tree/a-roots");
  Touch("sticky/tree/b-nobodys");
  ASSERT_EQ(::chown(Path("sticky/tree/b-nobodys").c_str(), 65534, 65534), 0);

  auto remove = [](std::string path) {
    return [path] {
      auto st = RemoveAll(path);
      return st ? std::string("removed") : st.error().message() + " errno=" + std::to_string(errors::FindErrno(st.error()));
    };
  };
  EXPECT_EQ(AsNobody(remove(Path("sticky/file"))),
            "unlinkat " + Path("sticky/file") + ": operation not permitted errno=" + std::to_string(EPERM));
  // Inside a tree: the first refusal is reported, and the rest is still tried.
  EXPECT_EQ(AsNobody(remove(Path("sticky/tree"))),
            "unlinkat " + Path("sticky/tree/a-roots") + ": operation not permitted errno=" + std::to_string(EPERM));
  EXPECT_TRUE(Lstat(Path("sticky/file")));
  EXPECT_TRUE(Lstat(Path("sticky/tree/a-roots")));
  EXPECT_FALSE(Lstat(Path("sticky/tree/b-nobodys")));
}

}  // namespace
}  // namespace base
