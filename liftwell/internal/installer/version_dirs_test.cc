/*
 * Runs the install, list and remove functions on real directory trees in a scratch directory and
 * judges them by what is left on disk. The fixture provides a source tree and the path of an
 * install directory; tests go through InstallToDir, FindInstalledVersions, RemoveVersions or
 * RemoveLeftovers and then compare entries, modes, owners, contents and error texts. Kills, failed
 * writes and held locks are produced for real, with child processes, resource limits and flock.
 * Cases that need mounts, devices or foreign owners run only as root, so a run as another user
 * checks less.
 */
#include "liftwell/internal/installer/version_dirs.h"

#include <csignal>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <utime.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

#include "base/quote.h"
#include "errors/matchers.h"
#include "tests/support/archive_fixture.h"

namespace installer {
namespace {

using archive_test::ReadAll;
using archive_test::WriteFile;

// Looks at the entry itself and does not follow a symbolic link. On failure the expectation is
// recorded and a zeroed struct comes back, so the caller goes on with a mode and inode of 0.
struct stat Lstat(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// readlink does not terminate the buffer, so the string is built from the returned length. A
// failure gives an empty string, which differs from the targets expected here.
std::string LinkTarget(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// SetUp creates src_ but not install_, so a test can see whether the install directory gets
// created; tests that need it beforehand make it themselves.
class VersionDirsTest : public archive_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    install_ = dir_ + "/lumicore";
    src_ = dir_ + "/src";
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
  }

  // A server tree with the kinds of entries an archive can hold.
  void BuildTree() {
    archive_test::Run({"mkdir", "-p", src_ + "/bin", src_ + "/lib/deep/er", src_ + "/share/ro", src_ + "/tmp"});
    WriteFile(src_ + "/bin/lumicore-server", "#!/bin/sh\n", 0755);
    WriteFile(src_ + "/bin/helper", "helper", 0750);
    WriteFile(src_ + "/bin/suid", "suid", 04755);
    WriteFile(src_ + "/bin/sgid", "sgid", 02755);
    WriteFile(src_ + "/lib/deep/er/big.so", std::string(3 << 20, 'x'), 0644);
    WriteFile(src_ + "/lib/empty", "", 0600);
    WriteFile(src_ + "/share/ro/a.txt", "a", 0444);
    WriteFile(src_ + "/share/ro/b.txt", "b", 0444);
    // The entries of share/ro are made while it is still writable: after the chmod to 0555 below,
    // a user other than root could not add any.
    ASSERT_EQ(::link((src_ + "/share/ro/a.txt").c_str(), (src_ + "/share/ro/a-hardlink").c_str()), 0);
    ASSERT_EQ(::chmod((src_ + "/share/ro").c_str(), 0555), 0);
    ASSERT_EQ(::mkdir((src_ + "/share/sgid-dir").c_str(), 0755), 0);
    // mkdir filters its mode through the umask and need not honour the set-group-id bit, so
    // special modes are set with a separate chmod.
    ASSERT_EQ(::chmod((src_ + "/share/sgid-dir").c_str(), 02755), 0);
    ASSERT_EQ(::chmod((src_ + "/tmp").c_str(), 01777), 0);
    ASSERT_EQ(::symlink("../lib/deep/er/big.so", (src_ + "/bin/big-link").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent/target", (src_ + "/bin/dangling").c_str()), 0);
    ASSERT_EQ(::link((src_ + "/bin/helper").c_str(), (src_ + "/bin/helper-hardlink").c_str()), 0);
    ASSERT_EQ(::mkfifo((src_ + "/run.fifo").c_str(), 0620), 0);
    // The mode given to mkfifo is cut by the umask: with 022, 0620 would become 0600. The chmod
    // restores the group write bit that the test looks for.
    ASSERT_EQ(::chmod((src_ + "/run.fifo").c_str(), 0620), 0);
    // Making a device node and giving entries to another user both need root. The foreign owner
    // 65534 lets the tests see that ownership is not carried over to the installed version.
    if (::geteuid() == 0) {
      ASSERT_EQ(::mknod((src_ + "/null-device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
      ASSERT_EQ(::lchown((src_ + "/bin/helper").c_str(), 65534, 65534), 0);
      ASSERT_EQ(::lchown((src_ + "/bin/suid").c_str(), 65534, 65534), 0);
      // Changing the owner of a regular file clears its set-user-id bit, so the mode has to be set
      // again after the lchown.
      ASSERT_EQ(::chmod((src_ + "/bin/suid").c_str(), 04755), 0);
      ASSERT_EQ(::lchown((src_ + "/bin/dangling").c_str(), 65534, 65534), 0);
      ASSERT_EQ(::lchown((src_ + "/share/ro").c_str(), 65534, 65534), 0);
    }
    // Set last, because writing a file or adding an entry to a directory would renew its
    // modification time. The installed entries are later required to be strictly newer than
    // 1000000000, so a time carried over from here fails.
    utimbuf old{1000000000, 1000000000};
    for (const char* rel : {"/lib/empty", "/bin/suid", "/share/ro/a.txt", "/lib/deep"}) {
      ASSERT_EQ(::utime((src_ + rel).c_str(), &old), 0);
    }
  }

  std::string install_;
  std::string src_;
};

// A copy, a move on the same file system and a move that has to fall back to a copy (the install
// directory on a file system of its own) all give the same version directory.
TEST_F(VersionDirsTest, CopiesTheTreeFaithfully) {
  struct Way {
    std::string name;
    SourceTree source;
    bool other_fs;     // the install directory on a tmpfs of its own
    bool source_kept;  // the source tree is still there afterwards
    bool made_since;   // the tree is said to be made by this run: entries made since keep their times
  };
  // The last two columns are source_kept and made_since. A move on one file system takes the
  // source away, while the move across file systems falls back to a copy and leaves the source in
  // place.
  const std::vector<Way> ways = {{"copy", SourceTree::kKeep, false, true, false},
                                 {"move", SourceTree::kMovable, false, false, false},
                                 {"move, made by this run", SourceTree::kMovable, false, false, true},
                                 {"move-across-file-systems", SourceTree::kMovable, true, true, false}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    if (way.other_fs && ::geteuid() != 0) continue;  // mounting needs root
    archive_test::Run({"rm", "-rf", src_, install_});
    // Read before the tree is built, so the files made below are stamped no earlier than this. A
    // finer clock could already be ahead of the last tick that file times come from, and a file
    // made just afterwards would then seem older than the run.
    struct timespec made{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &made), 0);  // the clock file times are read from
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
    BuildTree();
    // Taken before the install, since a move takes the source path away. big.so is not among the
    // files given old times, so it counts as made by this run.
    const struct stat fresh_before = Lstat(src_ + "/lib/deep/er/big.so");
    if (way.other_fs) {
      ASSERT_EQ(::mkdir(install_.c_str(), 0755), 0);
      // A rename cannot cross from the scratch file system into this mount, which forces the copy.
      // 16 MiB leaves ample room for a tree whose one large file has 3 MiB.
      ASSERT_EQ(::mount("tmpfs", install_.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    }
    // Stays empty in the other rounds, which is how the installer is told nothing about when the
    // tree was made.
    std::optional<struct timespec> made_since;
    if (way.made_since) made_since = made;
    auto r = InstallToDir(src_, "2025.09.0-47", install_ + "/", false, way.source, made_since);
    ASSERT_TRUE(r) << r.error().message();
    const std::string t = install_ + "/2025.09.0-47";
    EXPECT_EQ(*r, t);  // no doubled separator from the trailing "/"

    struct Want {
      std::string rel;
      mode_t mode;  // type and permission bits
    };
    // The empty name stands for the version directory itself. Symbolic links carry no permission
    // bits here because only their type is compared.
    for (const Want& w : std::vector<Want>{{"", S_IFDIR | 0755},
                                           {"bin/lumicore-server", S_IFREG | 0755},
                                           {"bin/helper", S_IFREG | 0750},
                                           {"bin/suid", S_IFREG | 04755},
                                           {"bin/sgid", S_IFREG | 02755},
                                           {"bin/big-link", S_IFLNK},
                                           {"bin/dangling", S_IFLNK},
                                           {"lib/deep/er/big.so", S_IFREG | 0644},
                                           {"lib/empty", S_IFREG | 0600},
                                           {"share/ro", S_IFDIR | 0555},
                                           {"share/ro/a.txt", S_IFREG | 0444},
                                           {"share/ro/a-hardlink", S_IFREG | 0444},
                                           {"share/sgid-dir", S_IFDIR | 02755},
                                           {"tmp", S_IFDIR | 01777},
                                           {"run.fifo", S_IFIFO | 0620}}) {
      const struct stat st = Lstat(t + "/" + w.rel);
      if (S_ISLNK(w.mode)) {
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << w.rel;
      } else {
        // The mask keeps the file type and the set-user-id, set-group-id and sticky bits along
        // with the permissions, so a lost 04000 on bin/suid shows as a mismatch.
        EXPECT_EQ(st.st_mode & (S_IFMT | 07777), w.mode) << w.rel;
      }
      // Owner and times are the installer's, whatever the source had.
      EXPECT_EQ(st.st_uid, ::geteuid()) << w.rel;
      EXPECT_EQ(st.st_gid, ::getegid()) << w.rel;
      // lib/empty, bin/suid, share/ro/a.txt and lib/deep had exactly 1000000000 in the source, so
      // greater-than proves that the time was renewed for those of them listed above.
      EXPECT_GT(st.st_mtime, 1000000000) << w.rel;
    }
    if (way.made_since) {
      // A file this run made keeps the very times it was made with; the old ones above were renewed.
      const struct stat fresh_after = Lstat(t + "/lib/deep/er/big.so");
      EXPECT_EQ(fresh_after.st_mtim.tv_sec, fresh_before.st_mtim.tv_sec);
      // The nanoseconds matter: a round can finish within one second, and a renewed time could
      // then still agree in tv_sec.
      EXPECT_EQ(fresh_after.st_mtim.tv_nsec, fresh_before.st_mtim.tv_nsec);
    }
    EXPECT_EQ(LinkTarget(t + "/bin/big-link"), "../lib/deep/er/big.so");
    EXPECT_EQ(LinkTarget(t + "/bin/dangling"), "/nonexistent/target");
    EXPECT_EQ(ReadAll(t + "/lib/deep/er/big.so"), std::string(3 << 20, 'x'));
    EXPECT_EQ(ReadAll(t + "/share/ro/b.txt"), "b");
    EXPECT_EQ(ReadAll(t + "/lib/empty"), "");
    // A hard link arrives as an independent file (also in a read-only directory).
    EXPECT_NE(Lstat(t + "/bin/helper").st_ino, Lstat(t + "/bin/helper-hardlink").st_ino);
    // A plain rename would keep the two names on one inode with a link count of 2, so the move has
    // to split them to pass.
    EXPECT_EQ(Lstat(t + "/bin/helper").st_nlink, 1u);
    EXPECT_EQ(Lstat(t + "/bin/helper-hardlink").st_nlink, 1u);
    EXPECT_EQ(ReadAll(t + "/bin/helper-hardlink"), "helper");
    EXPECT_EQ(Lstat(t + "/share/ro/a-hardlink").st_nlink, 1u);
    // The expected names are in byte order: "-" sorts before ".", so a-hardlink comes before
    // a.txt.
    EXPECT_EQ(Entries(t + "/share/ro"), (std::vector<std::string>{"a-hardlink", "a.txt", "b.txt"}));
    // Only a root run creates the device in the source; for other users this holds without testing
    // the skipping.
    EXPECT_NE(::access((t + "/null-device").c_str(), F_OK), 0);  // devices are skipped
    // Only the version directory is left in the install directory.
    EXPECT_EQ(Entries(install_), std::vector<std::string>{"2025.09.0-47"});
    EXPECT_EQ(::access(src_.c_str(), F_OK) == 0, way.source_kept);
    if (way.other_fs) {
      // The next use of rm on install_, or the scratch clean-up, could not remove a directory that
      // is still a mount point.
      ASSERT_EQ(::umount(install_.c_str()), 0) << std::strerror(errno);
    }
  }
}

// In a set-group-id install directory the copy's entries take the directory's group; a moved tree is
// given the same.
TEST_F(VersionDirsTest, MovedTreeTakesTheGroupACopyWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory another group needs root";
  ASSERT_EQ(::mkdir(install_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(install_.c_str(), 0, 65534), 0);
  // With the set-group-id bit on a directory, new entries in it inherit its group. A renamed entry
  // keeps the group it had, so the move passes only if the group is changed explicitly.
  ASSERT_EQ(::chmod(install_.c_str(), 02755), 0);
  for (SourceTree source : {SourceTree::kKeep, SourceTree::kMovable}) {
    // Only the version is removed between rounds; install_ stays, so that its group and mode hold
    // for the second round too.
    archive_test::Run({"rm", "-rf", src_, install_ + "/2025.09.0-47"});
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
    BuildTree();
    ASSERT_TRUE(InstallToDir(src_, "2025.09.0-47", install_, false, source));
    const std::string t = install_ + "/2025.09.0-47";
    // The entries are mixed on purpose for the check: BuildTree already gave bin/helper, bin/suid
    // and share/ro to group 65534, but not the top directory or bin/big-link.
    for (const std::string rel : {"", "bin/helper", "bin/suid", "bin/big-link", "share/ro"}) {
      EXPECT_EQ(Lstat(t + "/" + rel).st_gid, 65534u) << rel;
    }
    // Changing a file's group can clear its set-user-id bit, so this also shows that the mode
    // survives the change of group.
    EXPECT_EQ(Lstat(t + "/bin/suid").st_mode & 07777, 04755u);
  }
}

TEST_F(VersionDirsTest, ExistingVersionNeedsForceAndForceReplacesCompletely) {
  // Each side has a name of its own and both have "common", so a merge, a refusal and a full
  // replacement leave different results.
  WriteFile(src_ + "/new-only", "new");
  WriteFile(src_ + "/common", "new");
  const std::string t = install_ + "/2025.09.0-47";
  archive_test::Run({"mkdir", "-p", t + "/old-dir"});
  WriteFile(t + "/old-only", "old");
  WriteFile(t + "/common", "old");

  auto refused = InstallToDir(src_, "2025.09.0-47", install_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "version 2025.09.0-47 already exists at " + t + "; use --force to reinstall");
  // The refusal must leave the old version as it was, and the listing below shows that no private
  // copy stays behind either.
  EXPECT_EQ(ReadAll(t + "/common"), "old");
  EXPECT_EQ(Entries(install_), std::vector<std::string>{"2025.09.0-47"});

  auto forced = InstallToDir(src_, "2025.09.0-47", install_, true);
  ASSERT_TRUE(forced) << forced.error().message();
  // Merging into the old directory would have kept old-dir and old-only in this list.
  EXPECT_EQ(Entries(t), (std::vector<std::string>{"common", "new-only"}));
  EXPECT_EQ(ReadAll(t + "/common"), "new");
  EXPECT_EQ(Entries(install_), std::vector<std::string>{"2025.09.0-47"});

  // A regular file in the version's place is replaced too.
  const std::string file_target = install_ + "/2025.10.1-3";
  WriteFile(file_target, "not a directory");
  ASSERT_TRUE(InstallToDir(src_, "2025.10.1-3", install_, true));
  EXPECT_TRUE(S_ISDIR(Lstat(file_target).st_mode));
}

TEST_F(VersionDirsTest, RefusesVersionsOutsideTheInstallDirectory) {
  WriteFile(src_ + "/f", "f");
  // "" and "." resolve to the install directory itself. The others climb out: "a/../.." goes one
  // level down and two up, ending at the parent, and "/.." ends there once joined.
  for (const char* v : {"", ".", "..", "../2025.09.0-47", "a/../..", "/.."}) {
    auto r = InstallToDir(src_, v, install_, false);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().message(), "version " + base::Quote(v) + " resolves to a path outside the install directory");
  }
  // SetUp does not create install_, so its absence shows that the name is refused before the
  // directory is made.
  EXPECT_NE(::access(install_.c_str(), F_OK), 0);  // nothing was created
}

TEST_F(VersionDirsTest, FailedCopyLeavesNoVersionAndNoPrivateCopy) {
  auto missing = InstallToDir(dir_ + "/no-such-tree", "2025.09.0-47", install_, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to copy files: lstat " + dir_ + "/no-such-tree: no such file or directory");
  EXPECT_TRUE(Entries(install_).empty());

  // Half-way failure: a file-size limit stops the copy of the large file.
  WriteFile(src_ + "/a-small", "small");
  // At 1 MiB this file is sixteen times the 64 KiB limit set below, while the 5 bytes of a-small
  // fit under it.
  WriteFile(src_ + "/z-large", std::string(1 << 20, 'z'));
  // The limit and the ignored signal apply to a whole process, so the install runs in a child and
  // the parent's later writes are unaffected.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Going over the limit raises SIGXFSZ, which would end the process. With the signal ignored,
    // the write fails with an error instead, and the installer gets to clean up.
    rlimit lim{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = InstallToDir(src_, "2025.09.0-47", install_, false);
    ::_exit(!r && r.error().message().starts_with("failed to copy files: write ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child's exit code carries its verdict: 0 means the install failed with a write error, and
  // a crash is caught by WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Entries(install_).empty());

  // Install directory that cannot be created.
  WriteFile(dir_ + "/a-file", "x");
  // The parent of the wanted directory is a regular file, so it cannot be created, even by root.
  auto blocked = InstallToDir(src_, "2025.09.0-47", dir_ + "/a-file/lumicore", false);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("failed to create install directory " + dir_ +
                                                    "/a-file/lumicore: "))
      << blocked.error().message();
}

TEST_F(VersionDirsTest, KilledInstallNeverLeavesAPartialVersion) {
  // 400 files of 4096 bytes give the copy enough work for the kill to have a chance of striking in
  // the middle.
  for (int i = 0; i < 400; ++i) WriteFile(src_ + "/f" + std::to_string(i), std::string(4096, 'f'));
  // The kill strikes once the install is under way: its first entry in the install directory exists.
  ASSERT_EQ(::mkdir(install_.c_str(), 0755), 0);
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  // The directory must exist to be watched, and the watch is set before the fork so that the
  // child's first entry cannot be missed.
  ASSERT_GE(::inotify_add_watch(watch.get(), install_.c_str(), IN_CREATE), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)InstallToDir(src_, "2025.09.0-47", install_, false);
    ::_exit(0);
  }
  struct pollfd created{.fd = watch.get(), .events = POLLIN, .revents = 0};
  // Waits at most 20 seconds. This is an expectation and not an assertion, so that the child is
  // still killed and reaped when nothing shows up.
  EXPECT_EQ(::poll(&created, 1, 20000), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  // Once the child is reaped nothing changes the directory any more. Its status is not checked, as
  // it may have finished before the kill arrived.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Wherever the kill struck, the version is either absent or complete.
  auto versions = FindInstalledVersions(install_);
  if (versions && !versions->empty()) {
    EXPECT_EQ(Entries(install_ + "/2025.09.0-47").size(), 400u);
  } else {
    EXPECT_NE(::access((install_ + "/2025.09.0-47").c_str(), F_OK), 0);
  }
  // The next install is not blocked, and takes away what the killed one left.
  ASSERT_TRUE(InstallToDir(src_, "2025.09.0-47", install_, true));
  // Force was given because the killed run may have completed the version. A single entry here
  // means that its private copy is gone.
  EXPECT_EQ(Entries(install_), std::vector<std::string>{"2025.09.0-47"});
  EXPECT_EQ(Entries(install_ + "/2025.09.0-47").size(), 400u);
}

TEST_F(VersionDirsTest, AbandonedPrivateCopiesAreRemovedButLiveOnesStay) {
  WriteFile(src_ + "/f", "f");
  // This name and the live one have the same form, so only the lock tells them apart. The third,
  // ending in "x", has no number and must be left alone.
  const std::string abandoned = install_ + "/.lumicore-install-123";
  const std::string live = install_ + "/.lumicore-install-456";
  archive_test::Run({"mkdir", "-p", abandoned + "/tree/lib", live + "/tree", install_ + "/.lumicore-install-x"});
  WriteFile(abandoned + "/tree/lib/partial", "half");
  // flock belongs to the open file description, so this lock also blocks a second open of the
  // directory within the same process. It must stay held until the checks are done.
  base::UniqueFd lock(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);  // as the run that is still copying holds it

  ASSERT_TRUE(InstallToDir(src_, "2025.09.0-47", install_, false));
  EXPECT_EQ(Entries(install_), (std::vector<std::string>{".lumicore-install-456", ".lumicore-install-x", "2025.09.0-47"}));
}

// Documentation unpacked ahead of its version lies in the install directory itself until it is placed.
TEST_F(VersionDirsTest, LeftoversOfKilledRunsGoWithTheNextLockedRun) {
  // Leftovers can lie in two places, the install directory and a version directory, and both are
  // searched. The third one, ending in 79, is locked and must stay.
  const std::string docs_ahead = install_ + "/.lumicore-docs-77";
  const std::string docs_beside = install_ + "/2025.09.0-47/.lumicore-docs-78";
  const std::string live = install_ + "/.lumicore-docs-79";
  archive_test::Run({"mkdir", "-p", docs_ahead + "/docs/guide", docs_beside + "/docs", live + "/docs"});
  WriteFile(docs_ahead + "/docs/guide/page.html", "half");
  base::UniqueFd lock(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

  RemoveLeftovers(install_);
  EXPECT_EQ(Entries(install_), (std::vector<std::string>{".lumicore-docs-79", "2025.09.0-47"}));
  // Only the leftover inside the version goes; the version directory itself stays although it is
  // now empty.
  EXPECT_EQ(Entries(install_ + "/2025.09.0-47"), std::vector<std::string>{});
}

TEST_F(VersionDirsTest, ListsOnlyVersionDirectories) {
  archive_test::Run({"mkdir", "-p", install_ + "/bundled", install_ + "/2025.10.1-3", install_ + "/2025.09.0-47",
                     install_ + "/notes", install_ + "/2025.09.0-100", install_ + "/2025.09.0-99"});
  // A regular file and a symbolic link with well-formed version names must both be left out, even
  // though the link points at a real version directory.
  WriteFile(install_ + "/2025.11.0-1", "file");
  ASSERT_EQ(::symlink("2025.10.1-3", (install_ + "/2025.11.1-2").c_str()), 0);
  auto r = FindInstalledVersions(install_);
  ASSERT_TRUE(r) << r.error().message();
  // The order is by bytes, not by build number: "100" comes before "47" because "1" sorts before
  // "4".
  EXPECT_EQ(*r, (std::vector<std::string>{"2025.09.0-100", "2025.09.0-47", "2025.09.0-99", "2025.10.1-3"}));

  ASSERT_TRUE(base::RemoveAll(install_));
  ASSERT_EQ(::mkdir(install_.c_str(), 0755), 0);
  // An empty install directory is a success with no versions, unlike the missing one below, which
  // is an error.
  auto empty = FindInstalledVersions(install_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto missing = FindInstalledVersions(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read install directory " + dir_ + "/missing: open " + dir_ +
                                           "/missing: no such file or directory");
  // The error still carries its errno, so a caller can tell a missing directory from other
  // failures without reading the text.
  EXPECT_THAT(missing, errors::testing::ErrnoIs(ENOENT));
}

TEST_F(VersionDirsTest, RemoveNeedsTheBundledDirectory) {
  archive_test::Run({"mkdir", "-p", install_ + "/2025.09.0-47"});
  auto r = RemoveVersions(install_, {"2025.09.0-47"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "bundled directory " + install_ + "/bundled does not exist");
  EXPECT_TRUE(r.removed.empty());

  WriteFile(install_ + "/bundled", "file");
  r = RemoveVersions(install_, {"2025.09.0-47"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "bundled path " + install_ + "/bundled exists but is not a directory");
  // Both refusals came before anything was removed, so the version is still there.
  EXPECT_TRUE(S_ISDIR(Lstat(install_ + "/2025.09.0-47").st_mode));
}

TEST_F(VersionDirsTest, RemoveCollectsFailuresAndGoesOn) {
  archive_test::Run({"mkdir", "-p", install_ + "/bundled/keep", install_ + "/2025.09.0-47/bin", dir_ + "/outside"});
  WriteFile(dir_ + "/outside/precious", "keep me");
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (install_ + "/2025.10.1-3").c_str()), 0);

  // Two names are refused, one is a real tree, one a link and the last does not exist. The
  // refusals come first, so the later removals show that the work goes on after an error.
  auto r = RemoveVersions(install_, {"bundled", "../2025.09.0-47", "2025.09.0-47", "2025.10.1-3", "2026.01.0-1"});
  // 2026.01.0-1 was never there and still counts as removed: the result reports that a name is
  // gone, not that something was deleted.
  EXPECT_EQ(r.removed, (std::vector<std::string>{"2025.09.0-47", "2025.10.1-3", "2026.01.0-1"}));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "cleanup completed with 2 error(s): [refusing to remove \"bundled\": not a valid version directory "
            "refusing to remove \"../2025.09.0-47\": not a valid version directory]");
  EXPECT_EQ(Entries(install_), std::vector<std::string>{"bundled"});
  // The link was removed itself; what it pointed at is untouched.
  EXPECT_EQ(ReadAll(dir_ + "/outside/precious"), "keep me");

  auto ok = RemoveVersions(install_, {"2025.12.0-9"});
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.removed, std::vector<std::string>{"2025.12.0-9"});
}

// A removal that fails part-way (here: a file system mounted inside the version, which cannot be
// removed; a kill does the same at any moment) never leaves a partial tree under the version's name,
// where it would still count as installed. The private name it was moved to goes with the next locked run.
TEST_F(VersionDirsTest, ARemovalStoppedPartWayLeavesNoPartialVersion) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system inside a version directory needs root";
  const std::string version = install_ + "/2025.09.0-47";
  archive_test::Run({"mkdir", "-p", install_ + "/bundled", version + "/bin", version + "/lib/mnt"});
  for (int i = 0; i < 50; ++i) WriteFile(version + "/lib/f" + std::to_string(i), "x");
  WriteFile(version + "/bin/lumicore-server", "#!/bin/sh\n");
  // A mount point cannot be removed while it is in use, but a directory above it can be renamed.
  // The removal therefore gets as far as the private name and then fails.
  ASSERT_EQ(::mount("tmpfs", (version + "/lib/mnt").c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);

  auto r = RemoveVersions(install_, {"2025.09.0-47"});
  EXPECT_FALSE(r.status);
  // A version whose removal stopped part-way is not reported as removed, although its name is
  // already free.
  EXPECT_TRUE(r.removed.empty());
  EXPECT_FALSE(base::Lstat(version)) << "no partial tree under the version's name";
  EXPECT_EQ(FindInstalledVersions(install_).value(), std::vector<std::string>{});
  std::vector<std::string> left;
  for (const auto& e : Entries(install_)) {
    if (e.starts_with(".lumicore-remove-")) left.push_back(install_ + "/" + e);
  }
  // Asserted because left[0] is used next; the private name has a varying ending and has to be
  // found by its prefix.
  ASSERT_EQ(left.size(), 1u);
  // The mount moved along with the renamed tree, so it is now reached under the private name.
  // Until it is unmounted RemoveLeftovers could not delete the tree.
  ASSERT_EQ(::umount((left[0] + "/lib/mnt").c_str()), 0) << std::strerror(errno);
  RemoveLeftovers(install_);
  EXPECT_EQ(Entries(install_), std::vector<std::string>{"bundled"});
}

}  // namespace
}  // namespace installer
