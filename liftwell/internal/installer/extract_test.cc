#include "liftwell/internal/installer/extract.h"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/process.h"
#include "errors/matchers.h"
#include "tests/support/archive_fixture.h"
#include "tests/support/scoped_env.h"

namespace installer {
namespace {

using archive_test::WriteFile;

class ExtractTest : public archive_test::ScratchTest {
 protected:
  // A tree under dir_/<name>, built by `build` (given the tree's path), packed into <name>.tar.gz.
  std::string Archive(const std::string& name, const std::function<void(const std::string&)>& build) {
    const std::string tree = dir_ + "/" + name;
    EXPECT_EQ(::mkdir(tree.c_str(), 0755), 0);
    build(tree);
    const std::string tgz = dir_ + "/" + name + ".tar.gz";
    // The top-level entries by name (no "./" entry, as a release archive has none).
    archive_test::Run({"sh", "-c", "cd \"$1\" && tar -czf \"$2\" *", "sh", tree, tgz});
    return tgz;
  }
  static void Binary(const std::string& path) {
    archive_test::Run({"mkdir", "-p", base::DirName(path)});
    WriteFile(path, "#!/bin/sh\necho '2025.09.0 build 47'\n", 0755);
  }
};

TEST_F(ExtractTest, FindsTheBinaryOneLevelDown) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> build;
    std::string want_root;  // empty: the binary is not found
  };
  const std::vector<Case> cases = {
      {"single-root", [](const std::string& t) { Binary(t + "/lumicore-2025.09.0/bin/lumicore-server"); },
       "lumicore-2025.09.0"},
      {"two-roots",
       [](const std::string& t) {
         Binary(t + "/b-root/bin/lumicore-server");
         Binary(t + "/a-root/bin/lumicore-server");
       },
       "a-root"},
      {"no-root-folder", [](const std::string& t) { Binary(t + "/bin/lumicore-server"); }, ""},
      {"two-levels-down", [](const std::string& t) { Binary(t + "/root/inner/bin/lumicore-server"); }, ""},
      {"top-level-link-skipped",
       [](const std::string& t) {
         Binary(t + "/z/inner/bin/lumicore-server");
         ASSERT_EQ(::symlink("z/inner", (t + "/a-link").c_str()), 0);
       },
       ""},
      {"binary-is-a-link",
       [](const std::string& t) {
         Binary(t + "/root/libexec/server");
         ASSERT_EQ(::mkdir((t + "/root/bin").c_str(), 0755), 0);
         ASSERT_EQ(::symlink("../libexec/server", (t + "/root/bin/lumicore-server").c_str()), 0);
       },
       "root"},
      {"file-at-top-level",
       [](const std::string& t) {
         WriteFile(t + "/README", "hi");
         Binary(t + "/pkg/bin/lumicore-server");
       },
       "pkg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tgz = Archive(c.name, c.build);
    auto r = ExtractArchive(tgz, "");
    if (c.want_root.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "archive does not contain expected binary at */bin/lumicore-server");
      EXPECT_TRUE(TmpEntries().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(base::DirName(r->ExtractedDir), tmp_);
    const std::string name = base::BaseName(r->ExtractedDir);
    EXPECT_TRUE(name.starts_with("lumicore-extract-")) << name;
    EXPECT_EQ(name.substr(17).find_first_not_of("0123456789"), std::string::npos) << name;
    struct stat st{};
    ASSERT_EQ(::stat(r->ExtractedDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(r->ArchiveRootDir, c.want_root);
    EXPECT_EQ(r->BinaryPath, r->ExtractedDir + "/" + c.want_root + "/bin/lumicore-server");
    EXPECT_EQ(::access(r->BinaryPath.c_str(), X_OK), 0);
    ASSERT_TRUE(base::RemoveAll(r->ExtractedDir));
  }
}

TEST_F(ExtractTest, TarFailuresRemoveTheExtractionDirectory) {
  // Damage after the first header: the validator lets it through, tar stops at it.
  const std::string good = Archive("good", [](const std::string& t) {
    Binary(t + "/root/bin/lumicore-server");
    WriteFile(t + "/root/big", std::string(100000, 'b'));
  });
  const std::string tar = dir_ + "/good.tar";
  archive_test::Run({"sh", "-c", "gzip -dc '" + good + "' > '" + tar + "'"});
  const std::string damaged = dir_ + "/damaged.tar.gz";
  WriteFile(damaged, archive_test::Gzip(archive_test::ReadAll(tar).substr(0, 4096)));

  auto r = ExtractArchive(damaged, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tar extraction failed: exit status 2");
  EXPECT_TRUE(TmpEntries().empty());

  auto missing = ExtractArchive(dir_ + "/missing.tar.gz", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("tar extraction failed: exit status ")) << missing.error().message();
  EXPECT_TRUE(TmpEntries().empty());

  auto no_parent = ExtractArchive(good, dir_ + "/no-such-parent");
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(no_parent.error().message().starts_with("failed to create extraction directory: "));
  EXPECT_THAT(no_parent, errors::testing::ErrnoIs(ENOENT));
}

// The gzip stream around the tar data, read as gzip(1) reads it for `tar xzf`: members may follow one
// another and zero padding may follow them; anything else fails the extraction as a decompression
// fault does (tar's status 2), and nothing is left behind.
TEST_F(ExtractTest, GzipStreamFaultsFailAsTarReportsThem) {
  const std::string good = Archive("good", [](const std::string& t) {
    Binary(t + "/root/bin/lumicore-server");
    WriteFile(t + "/root/big", std::string(300000, 'b'));
  });
  const std::string tgz = archive_test::ReadAll(good);
  const std::string tar = dir_ + "/good.tar";
  archive_test::Run({"sh", "-c", "gzip -dc '" + good + "' > '" + tar + "'"});
  const std::string plain = archive_test::ReadAll(tar);
  std::string bad_crc = tgz;
  bad_crc[bad_crc.size() - 8] ^= 0x55;
  std::string bad_data = tgz;
  bad_data[bad_data.size() / 2] ^= 0xff;
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"whole", tgz, true},
      {"two-members", archive_test::Gzip(plain.substr(0, 10240)) + archive_test::Gzip(plain.substr(10240)), true},
      {"zero-padding", tgz + std::string(1000, '\0'), true},
      {"trailing-garbage", tgz + "garbage", false},
      {"garbage-after-zeros", tgz + std::string(10, '\0') + "x", false},
      {"lone-magic-byte", tgz + "\x1f", false},
      {"truncated", tgz.substr(0, tgz.size() - 100), false},
      {"truncated-trailer", tgz.substr(0, tgz.size() - 3), false},
      {"bad-crc", bad_crc, false},
      {"corrupt-data", bad_data, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name + ".tar.gz";
    WriteFile(path, c.bytes);
    auto r = ExtractArchive(path, "");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(archive_test::ReadAll(r->ExtractedDir + "/root/big"), std::string(300000, 'b'));
      ASSERT_TRUE(base::RemoveAll(r->ExtractedDir));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tar extraction failed: exit status 2");
    EXPECT_TRUE(TmpEntries().empty());
  }
}

// The files unpacked are this process's and new, whatever owner and times the archive names; the
// archive's permission bits (set-id bits included) stay.
TEST_F(ExtractTest, UnpackedFilesAreOwnedByTheRunWithTheArchivesBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "an archive naming another owner is only honoured for root";
  const std::string tree = dir_ + "/owned";
  Binary(tree + "/root/bin/lumicore-server");
  WriteFile(tree + "/root/bin/suid", "s", 0755);
  ASSERT_EQ(::chmod((tree + "/root/bin/suid").c_str(), 04755), 0);
  const std::string tgz = dir_ + "/owned.tar.gz";
  archive_test::Run({"tar", "--owner=1234", "--group=1234", "--mtime=@1000000000", "-czf", tgz, "-C", tree, "root"});
  auto r = ExtractArchive(tgz, "");
  ASSERT_TRUE(r) << r.error().message();
  for (const std::string rel : {"/root", "/root/bin/lumicore-server", "/root/bin/suid"}) {
    struct stat st{};
    ASSERT_EQ(::lstat((r->ExtractedDir + rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << rel;
    EXPECT_GT(st.st_mtime, 1000000000) << rel;
  }
  struct stat st{};
  ASSERT_EQ(::lstat((r->ExtractedDir + "/root/bin/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  ASSERT_TRUE(base::RemoveAll(r->ExtractedDir));
}

TEST_F(ExtractTest, NoTarOnThePath) {
  const std::string good = Archive("good", [](const std::string& t) { Binary(t + "/root/bin/lumicore-server"); });
  const std::string empty_bin = dir_ + "/empty-bin";
  ASSERT_EQ(::mkdir(empty_bin.c_str(), 0755), 0);
  auto r = [&] {
    testsupport::ScopedEnv path("PATH", empty_bin);
    return ExtractArchive(good, "");
  }();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("tar extraction failed: ")) << r.error().message();
  EXPECT_THAT(r, errors::testing::ErrnoIs(ENOENT));
  EXPECT_TRUE(TmpEntries().empty());
}

TEST_F(ExtractTest, StopTokenEndsTarAndCleansUp) {
  // tar waits for data on a named pipe that nobody writes, until the stop comes.
  const std::string fifo = dir_ + "/archive.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source stop;
  int writer = -1;
  std::jthread stopper([&] {
    // The open returns once tar has opened the pipe to read: it waits for data from then on. The pipe
    // stays open until the extraction returned, so tar never sees its end.
    writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    stop.request_stop();
  });
  auto r = ExtractArchive(fifo, "", stop.get_token());
  // An extraction that never opened the pipe would leave the stopper waiting: a reader of its own ends that.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  stopper.join();
  if (reader >= 0) ::close(reader);
  if (writer >= 0) ::close(writer);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, errors::testing::CauseIs(base::ErrStopped()));
  EXPECT_TRUE(r.error().message().starts_with("tar extraction failed: "));
  EXPECT_TRUE(TmpEntries().empty());
}

}  // namespace
}  // namespace installer
