/*
 * Runs ValidateAndStageFile on files built on the spot: sound archives in several tar formats, and
 * damaged or unsuitable inputs that must be refused with a known message. MakeTar and Gzip produce
 * the bytes, a test then changes or cuts them to hit one particular check, and Put writes the
 * result into dir_. With an empty staging directory the copy goes to the separate temporary
 * directory, so an empty TmpEntries() shows that no staging file stayed behind. Tests that need
 * fewer rights or a file-size limit make the call in a forked child, which hands its outcome back
 * as text.
 */
#include "liftwell/internal/filevalidator/validator.h"

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>

#include "errors/matchers.h"
#include "tests/support/archive_fixture.h"

namespace filevalidator {
namespace {

using archive_test::Gzip;
using archive_test::ReadAll;

using archive_test::WriteFile;

class ValidatorTest : public archive_test::ScratchTest {
 protected:
  // A tar archive made by the system tar from a small tree; `extra` are more tar options.
  std::string MakeTar(const std::string& name, std::vector<std::string> extra = {}) {
    // The source tree is named after the archive, so a name works once per test: a second MakeTar
    // with the same name fails the mkdir checks.
    const std::string src = dir_ + "/src-" + name;
    EXPECT_EQ(::mkdir(src.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((src + "/root").c_str(), 0755), 0);
    // A 120-byte name does not fit the 100-byte name field of a tar header, so the GNU and pax
    // formats must write an extra header for it. The ustar and v7 cases exclude this file because
    // those formats cannot hold it.
    WriteFile(src + "/root/" + std::string(120, 'n'), "long name\n");
    WriteFile(src + "/root/data", std::string(8192, 'd'));
    const std::string tar = dir_ + "/" + name + ".tar";
    std::vector<std::string> argv = {"tar"};
    // The extra options go ahead of the member name, so that an --exclude is in force when tar
    // reaches "root".
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-cf", tar, "-C", src, "root"});
    archive_test::Run(argv);
    return ReadAll(tar);
  }

  std::string Put(const std::string& name, std::string_view data) {
    const std::string p = dir_ + "/" + name;
    WriteFile(p, data);
    return p;
  }

  // Runs `fn` in a child process and returns the text it produced.
  static std::string InChild(const std::function<std::string()>& fn) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The child leaves through _exit, so it never runs the fixture's cleanup on the directory it
      // shares with the parent. A failed expectation inside `fn` would be lost with the child;
      // what matters has to be in the returned text.
      std::string out = fn();
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // End of file arrives only when both copies of the write end are closed, hence the close
    // above. Reading comes before waitpid, since a child blocked on a full pipe would otherwise
    // never exit.
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
  }
};

// Flattens a result into one string that can cross the pipe from InChild. The "ok: " prefix makes
// an unexpected success show up as a mismatch.
std::string Message(const errors::Result<std::string>& r) { return r ? "ok: " + *r : r.error().message(); }

TEST_F(ValidatorTest, RefusesWithTheExactMessageAndLeavesNothing) {
  const std::string tar = MakeTar("t");
  const std::string tgz = Gzip(tar);
  std::string flipped_checksum = tar;
  // Flipping the lowest bit changes the sum of the header bytes by exactly one, so the checksum
  // stored in the header no longer matches.
  flipped_checksum[0] ^= 0x01;
  std::string bad_method = tgz;
  // Byte 2 of a gzip header is the compression method, and 8 (deflate) is the one in use.
  bad_method[2] = 7;
  // The fixed gzip header is 10 bytes long and the optional header checksum follows it, so two
  // zero bytes go in at offset 10 and the deflate data moves to offset 12.
  std::string header_crc = tgz.substr(0, 10) + std::string("\x00\x00", 2) + tgz.substr(10);
  header_crc[3] |= 0x02;  // FHCRC, with a checksum that does not match
  std::string bad_block = tgz;
  bad_block[10] = static_cast<char>(0xff);  // a deflate block of the reserved type
  // A zero block counts as an empty archive when nothing but zeros or the end follows; here a real
  // header follows, which must be refused instead.
  std::string zero_then_header = std::string(512, '\0') + tar.substr(0, 512);

  const std::string fifo = dir_ + "/fifo";
  // Nobody writes to this pipe, so a blocking open for reading would hang the test rather than
  // fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("missing", (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir_ + "/dirlink").c_str()), 0);
  // Used as a path component too: looking up "plain/x" gives ENOTDIR, which must not be reported
  // as a missing file.
  const std::string plain = Put("plain", "x");

  struct Case {
    std::string path;
    std::string want;
    // When set, only the beginning of the message is compared, as for the file that ends right
    // after the two magic bytes.
    bool prefix = false;
  };
  // The cases run from file system checks through the gzip header to the first tar header. Length
  // decides between two tar errors: 2000 letters fill a 512-byte block that is no header, while
  // the 6 bytes of "hello\n" end before one block is complete.
  const std::vector<Case> cases = {
      {dir_ + "/nope.tar.gz", "file does not exist: " + dir_ + "/nope.tar.gz"},
      {dir_ + "/dangling", "file does not exist: " + dir_ + "/dangling"},
      {plain + "/x", "failed to access file: stat " + plain + "/x: not a directory"},
      {sub, "path is a directory, not a file: " + sub},
      {dir_ + "/dirlink", "path is a directory, not a file: " + dir_ + "/dirlink"},
      {fifo, "path is not a regular file: " + fifo},
      {Put("empty", ""), "file is empty"},
      {Put("one", "\x1f"), "file is too small to be a valid gzip archive"},
      {Put("magic-only", "\x1f\x8b"), "file is not a valid gzip archive: ", true},
      {Put("plain.tar", tar), "file is not a gzip archive (invalid magic bytes)"},
      {Put("method", bad_method), "file is not a valid gzip archive: unknown compression method"},
      {Put("hcrc", header_crc), "file is not a valid gzip archive: header crc mismatch"},
      {Put("short-header", tgz.substr(0, 6)), "file is not a valid gzip archive: unexpected EOF in gzip header"},
      {Put("empty-gz", Gzip("")), "gzip archive is empty (contains no tar data)"},
      {Put("no-entries", Gzip(std::string(10240, '\0'))), "gzip archive is empty (contains no tar data)"},
      {Put("one-zero-block", Gzip(std::string(512, '\0'))), "gzip archive is empty (contains no tar data)"},
      {Put("text", Gzip(std::string(2000, 'a'))), "file is not a valid tar archive: invalid tar header"},
      {Put("short-text", Gzip("hello\n")), "file is not a valid tar archive: unexpected EOF"},
      {Put("checksum", Gzip(flipped_checksum)), "file is not a valid tar archive: invalid tar header"},
      {Put("zero-then-header", Gzip(zero_then_header)), "file is not a valid tar archive: invalid tar header"},
      {Put("truncated", tgz.substr(0, 30)), "file is not a valid tar archive: unexpected EOF"},
      {Put("bad-block", bad_block), "file is not a valid tar archive: invalid block type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ValidateAndStageFile(c.path, "");
    ASSERT_FALSE(r) << *r;
    if (c.prefix) {
      EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    // Checked after each case, so a leftover staging file is pinned on the input that caused it.
    EXPECT_TRUE(TmpEntries().empty());
  }
  // The causes stay reachable behind the messages.
  EXPECT_TRUE(errors::HasErrno(ValidateAndStageFile(plain + "/x", "").error(), ENOTDIR));
}

TEST_F(ValidatorTest, AcceptsArchivesAndStagesAPrivateCopy) {
  const std::string gnu = MakeTar("gnu");
  std::string damaged = gnu.substr(0, 1024);  // the first header, then the archive just stops
  struct Case {
    std::string name;
    std::string data;
  };
  // The last two cases mark the limits of validation: damage behind the first tar header is not
  // looked for, and a gzip member without data does not make the archive empty when another member
  // follows.
  const std::vector<Case> cases = {
      {"gnu-long-name", Gzip(gnu)},
      {"pax", Gzip(MakeTar("pax", {"--format=pax"}))},
      {"ustar", Gzip(MakeTar("ustar", {"--format=ustar", "--exclude", std::string(120, 'n')}))},
      {"v7", Gzip(MakeTar("v7", {"--format=v7", "--exclude", std::string(120, 'n')}))},
      {"damaged-after-first-header", Gzip(damaged)},
      {"empty-member-first", Gzip("") + Gzip(gnu)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Put(c.name + ".tar.gz", c.data);
    struct stat before{};
    ASSERT_EQ(::stat(src.c_str(), &before), 0);
    auto staged = ValidateAndStageFile(src, "");
    ASSERT_TRUE(staged) << staged.error().message();
    const std::string name = base::BaseName(*staged);
    EXPECT_EQ(base::DirName(*staged), tmp_);
    EXPECT_TRUE(name.starts_with("lumicore-staging-") && name.ends_with(".tar.gz")) << name;
    // "lumicore-staging-" has 17 characters and ".tar.gz" has 7: a 27-character name such as
    // lumicore-staging-123.tar.gz leaves 27 - 17 - 7 = 3 digits.
    const std::string digits = name.substr(17, name.size() - 17 - 7);
    // Needed beside the next check, which an empty string would also pass.
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    struct stat st{};
    ASSERT_EQ(::stat(staged->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadAll(*staged), c.data);
    struct stat after{};
    ASSERT_EQ(::stat(src.c_str(), &after), 0);
    EXPECT_EQ(ReadAll(src), c.data);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The same inode shows that the source was not replaced by a new file of equal content.
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(::unlink(staged->c_str()), 0);
  }
}

TEST_F(ValidatorTest, StagesIntoAGivenDirectoryThroughASymlink) {
  const std::string data = Gzip(MakeTar("t"));
  Put("real.tar.gz", data);
  ASSERT_EQ(::symlink("real.tar.gz", (dir_ + "/link.tar.gz").c_str()), 0);
  const std::string stage_dir = dir_ + "/stage";
  ASSERT_EQ(::mkdir(stage_dir.c_str(), 0700), 0);
  auto staged = ValidateAndStageFile(dir_ + "/link.tar.gz", stage_dir);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(base::DirName(*staged), stage_dir);
  EXPECT_EQ(ReadAll(*staged), data);

  // A staging directory that does not exist is an error; it is not created on the caller's behalf.
  auto missing = ValidateAndStageFile(dir_ + "/link.tar.gz", dir_ + "/no-such-dir");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to stage file: failed to create staging file: "))
      << missing.error().message();
  EXPECT_THAT(missing, errors::testing::ErrnoIs(ENOENT));
}

TEST_F(ValidatorTest, UnreadableFileIsPermissionDenied) {
  // Root reads everything, so the check runs in a child that has given up root.
  const std::string src = Put("secret.tar.gz", Gzip(MakeTar("t")));
  ASSERT_EQ(::chmod(src.c_str(), 0600), 0);
  // The unprivileged child must be able to pass through the directory, so that the refusal comes
  // from the file itself.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Without root the child still owns the file and could read it at 0600, so the owner's bits go
  // as well.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(src.c_str(), 0000), 0);
  }
  std::string got = InChild([&] {
    // The group goes first, because setgid is no longer permitted once the user ID has been given
    // up.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("setuid failed");
    return Message(ValidateAndStageFile(src, ""));
  });
  EXPECT_EQ(got, "permission denied reading file: " + src);
}

TEST_F(ValidatorTest, FullFileSystemFailsStagingAndRemovesThePartialCopy) {
  // A file-size limit makes the copy fail with EFBIG the way a full file system fails it with ENOSPC.
  std::string big = MakeTar("t");
  big += std::string(64 * 1024, 'z');
  // The run of 'z' compresses to very little, so the 64 KiB of raw zeros behind the gzip data are
  // what carries the file past the 4096-byte limit.
  const std::string src = Put("big.tar.gz", Gzip(big) + std::string(64 * 1024, '\0'));
  // The limit is set in the child, as the parent could not lift it again without privilege. With
  // SIGXFSZ ignored, the write returns EFBIG instead of killing the process.
  std::string got = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return std::string("setrlimit failed");
    return Message(ValidateAndStageFile(src, ""));
  });
  EXPECT_TRUE(got.starts_with("failed to stage file: failed to copy file to staging: ")) << got;
  EXPECT_TRUE(TmpEntries().empty());
}

// A source that fails when it is read is named in the error, not a stand-in word. /proc/self/mem opens
// and then fails every read at offset 0 (nothing is mapped there), after the kernel has declined to
// copy it itself.
TEST_F(ValidatorTest, ReadErrorWhileStagingNamesTheSource) {
  const std::string src = "/proc/self/mem";
  if (::access(src.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << src;
  // Calls the staging step directly, so that the earlier checks cannot turn this source away
  // first; the message therefore lacks the "failed to stage file: " prefix.
  auto staged = stageTarGzFile(src, "");
  ASSERT_FALSE(staged) << "staged " << *staged;
  EXPECT_EQ(staged.error().message(), "failed to copy file to staging: read /proc/self/mem: input/output error");
  EXPECT_TRUE(errors::HasErrno(staged.error(), EIO));
  EXPECT_TRUE(TmpEntries().empty());
}

}  // namespace
}  // namespace filevalidator
