/*
 * Compares DiskUse and HumanSize with the du program on the same files, so du, run as a child
 * process, is the reference for most expectations; the fixed table and the error cases do without
 * it. The fixture gives each test a scratch directory, and Write fills files in it by a path
 * relative to that root.
 */
#include "base/disk_use.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "base/tempfile.h"
#include "errors/matchers.h"
#include "tests/support/as_nobody.h"
#include "tests/support/scratch_dir.h"

namespace base {
namespace {

using errors::testing::ErrnoIs;

// What du prints for the same thing: `du <args>`, its first word.
std::string Du(const std::vector<std::string>& args) {
  ProcessSpec spec{.argv = {"du"}};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdout_mode = Output::kCapture;
  auto r = RunProcess(spec);
  EXPECT_TRUE(r && r->Success());
  if (!r) return "";
  // du prints the size, a tab and the path, so the cut at the tab leaves the size. Without a tab,
  // find gives npos and the whole output is returned.
  return r->out.substr(0, r->out.find('\t'));
}

class DiskUseTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(scratch_.Remove()); }
  void Write(const std::string& rel, size_t size) {
    UniqueFd fd(::open((root_ + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(WriteAll(fd.get(), std::string(size, 'x'), rel));
  }
  testsupport::ScratchDir scratch_{"disk-use-test-*"};
  std::string root_ = scratch_.path();
};

TEST(HumanSizeTest, RoundsUpInBinaryUnits) {
  // 10137 and 10138 straddle the change of format: 9.8994K rounds up to 9.9K, while 9.9004K rounds
  // up to 10.0, which carries into the whole part and prints as 10K. Likewise 1047553 is one byte
  // over 1023K, so it rounds to 1024K and becomes 1.0M.
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0"},          {1, "1"},           {1023, "1023"},      {1024, "1.0K"},     {1025, "1.1K"},
      {1536, "1.5K"},    {4096, "4.0K"},     {10137, "9.9K"},     {10138, "10K"},     {10240, "10K"},
      {10241, "11K"},    {1048575, "1.0M"},  {1048576, "1.0M"},   {1048577, "1.1M"},  {1049600, "1.1M"},
      {1047552, "1023K"}, {1047553, "1.0M"}, {5ull << 30, "5.0G"}, {~0ull, "16E"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanSize(c.bytes), c.text) << c.bytes;
}

// The same text as du -h for sizes du can be given exactly: a sparse file's apparent size.
TEST_F(DiskUseTest, HumanSizeIsWhatDuPrints) {
  std::vector<uint64_t> sizes = {0, 1, 1023, 1024, 1025, 10137, 10138, 10239, 10241, 104857, 1048575, 1048577,
                                 1049600, 1072693248, 1073741823, 1073741825, 11811160064, 1099511627775};
  for (uint64_t s = 1000; s < (1ull << 42); s = s * 13 / 7 + 1) sizes.push_back(s);  // a spread of digits
  for (uint64_t size : sizes) {
    const std::string path = root_ + "/sparse";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    // One file is resized on each pass, up or down. ftruncate writes no data, so sizes in the
    // terabytes take almost no disk.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    EXPECT_EQ(HumanSize(size), Du({"-h", "--apparent-size", path})) << size;
  }
}

TEST_F(DiskUseTest, CountsLikeDuWithHardLinksOnce) {
  ASSERT_TRUE(MkdirAll(root_ + "/tree/a/b", 0755));
  Write("tree/small", 10);
  Write("tree/a/big", 300000);
  Write("tree/a/b/empty", 0);
  // A second name for the same inode: counting both would add the big file's blocks twice and
  // differ from du.
  ASSERT_EQ(::link((root_ + "/tree/a/big").c_str(), (root_ + "/tree/a/b/again").c_str()), 0);
  ASSERT_EQ(::symlink("/usr", (root_ + "/tree/link").c_str()), 0);
  auto bytes = DiskUse(root_ + "/tree");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(std::to_string(*bytes), Du({"-s", "-B1", root_ + "/tree"}));
  EXPECT_EQ(HumanSize(*bytes), Du({"-sh", root_ + "/tree"}));
  // A single file, and a link, which is not followed.
  EXPECT_EQ(std::to_string(DiskUse(root_ + "/tree/a/big").value()), Du({"-s", "-B1", root_ + "/tree/a/big"}));
  EXPECT_EQ(std::to_string(DiskUse(root_ + "/tree/link").value()), Du({"-s", "-B1", root_ + "/tree/link"}));
}

TEST_F(DiskUseTest, WhatCannotBeReadIsAnErrorNotAPartialSum) {
  EXPECT_THAT(DiskUse(root_ + "/missing"), ErrnoIs(ENOENT));
  ASSERT_TRUE(MkdirAll(root_ + "/tree/locked/inner", 0755));
  Write("tree/locked/inner/file", 5000);
  // Other users may now pass through the root, while locked stays closed to them, so the walk
  // fails at locked itself and not on the way there.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/tree/locked").c_str(), 0700), 0);
  const std::string tree = root_ + "/tree";
  EXPECT_EQ(testsupport::AsNobody([&] {
              auto r = DiskUse(tree);
              return r ? std::string("no error") : r.error().message();
            }),
            "open " + tree + "/locked: permission denied");
}

}  // namespace
}  // namespace base
