/*
 * Runs ReplaceFile in a real scratch directory and checks the resulting contents, permission bits,
 * directory listing and error text. The fixture owns the directory and removes it after each test;
 * Names() reduces its listing to plain names, so a leftover temporary file shows up as an extra
 * element.
 */
#include "base/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/tempfile.h"
#include "errors/matchers.h"
#include "tests/support/scratch_dir.h"

namespace base {
namespace {

using errors::testing::ErrnoIs;
using errors::testing::MessageIs;

class ReplaceFileTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(scratch_.Remove()); }
  std::vector<std::string> Names() const {
    auto entries = ListDir(dir_);
    // A failed listing becomes a one-element vector, so the comparison fails and prints the cause.
    if (!entries) return {"cannot list: " + entries.error().message()};
    std::vector<std::string> names;
    for (const DirEntry& e : *entries) names.push_back(e.name);
    return names;
  }
  testsupport::ScratchDir scratch_{"replace-file-test-*"};
  std::string dir_ = scratch_.path();
};

TEST_F(ReplaceFileTest, CreatesThenReplacesWithTheGivenModeWhateverTheMask) {
  // Under a mask of 077 a file created with 0644 would end up 0600, so the mode must be set apart
  // from creation. The old mask is put back before an assertion can return early.
  const mode_t old_mask = ::umask(077);
  auto first = ReplaceFile(dir_, "state.json", "{\"a\":1}", 0644, ".state-*.json");
  auto second = ReplaceFile(dir_, "state.json", "{}", 0640, ".state-*.json");
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(ReadFile(dir_ + "/state.json").value(), "{}");
  EXPECT_EQ(Stat(dir_ + "/state.json").value().st_mode & 07777, 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"}) << "no temporary file is left";
}

TEST_F(ReplaceFileTest, AFailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  // A non-empty directory at the target: everything works up to the rename.
  ASSERT_TRUE(MkdirAll(dir_ + "/state.json/keep", 0755));
  auto st = ReplaceFile(dir_, "state.json", "{}", 0644, ".state-*.json");
  ASSERT_FALSE(st);
  const std::string& text = st.error().message();
  // What replaces the * in the temporary name is not known beforehand, so only the text on either
  // side is compared.
  const std::string want_start = "cannot replace " + dir_ + "/state.json: rename " + dir_ + "/.state-";
  EXPECT_TRUE(text.starts_with(want_start)) << text;
  EXPECT_TRUE(text.ends_with(".json " + dir_ + "/state.json: " + errors::ErrnoText(EISDIR))) << text;
  EXPECT_THAT(st, ErrnoIs(EISDIR));
  EXPECT_TRUE(Stat(dir_ + "/state.json/keep"));
  EXPECT_EQ(Names(), std::vector<std::string>{"state.json"});

  // No directory to write in: the first step says where.
  EXPECT_THAT(ReplaceFile(dir_ + "/missing", "state.json", "{}", 0644, ".state-*.json"), ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace base
