/*
 * Checks the digest functions against known SHA-256 values, and their error texts against paths
 * that fail at different stages. The fixture gives each test its own temporary file holding "abc";
 * tests of failures use other paths instead.
 */
#include "liftwell/internal/downloader/checksum.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/tempfile.h"
#include "errors/matchers.h"

namespace downloader {
namespace {

// SHA-256 of "abc" (FIPS 180-2 example).
constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class ChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = base::CreateTemp("", "checksum-test-*");
    ASSERT_TRUE(f);
    ::close(f->fd);
    path_ = f->path;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path_) << "abc";
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  std::string path_;
};

TEST_F(ChecksumTest, MatchesOnlyTheExactLowerCaseDigest) {
  EXPECT_TRUE(VerifyChecksum(path_, kAbc));
  std::string upper = kAbc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One deviation each: letter case, a leading space, a trailing newline, and a wrong digest of
  // the right length.
  for (const std::string& wrong : {upper, " " + std::string(kAbc), std::string(kAbc) + "\n", std::string(64, '0')}) {
    auto r = VerifyChecksum(path_, wrong);
    ASSERT_FALSE(r) << wrong;
    EXPECT_EQ(r.error().message(), "checksum mismatch: expected " + wrong + ", got " + kAbc);
  }
}

TEST_F(ChecksumTest, EmptyExpectationNeverOpensTheFile) {
  EXPECT_TRUE(VerifyChecksum("/nonexistent/dir/file", ""));
  auto r = VerifyChecksum("/nonexistent/dir/file", kAbc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to open file for checksum: open /nonexistent/dir/file: no such file or directory");
  // The errno must survive the added context, so callers can test for it.
  EXPECT_THAT(r, errors::testing::ErrnoIs(ENOENT));
}

TEST_F(ChecksumTest, UnreadableContentIsAComputeFailure) {
  auto r = VerifyChecksum("/proc/self/mem", kAbc);  // opens, but reading at offset 0 fails
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to compute checksum: read /proc/self/mem: ")) << r.error().message();
}

TEST_F(ChecksumTest, LargeFileAcrossManyReads) {
  // 3 MiB + 5 bytes of 'a': crosses the read size several times and ends on a partial read.
  std::ofstream(path_) << std::string((3 << 20) + 5, 'a');
  // 3145733 bytes are three full 1 MiB buffers and 5 bytes over.
  auto d = FileSHA256(path_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 64u);
  EXPECT_EQ(*d, "aff2c7498aae939dfb2fb1dc6c0c83fa3708b069428e51338801af7f5dc2bf0f");
}

}  // namespace
}  // namespace downloader
