/*
 * Checks both functions on real directories: where a moved tree lands, that its contents come
 * along, what removal leaves behind and how a missing path is reported.
 */
#include "base/remove_aside.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/tempfile.h"
#include "errors/matchers.h"
#include "tests/support/scratch_dir.h"

namespace base {
namespace {

using errors::testing::ErrnoIs;

class MoveAsideTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(scratch_.Remove()); }
  // Must stay above dir_: members are initialised in declaration order, and dir_ reads the path of
  // this one.
  testsupport::ScratchDir scratch_{"move-aside-test-*"};
  std::string dir_ = scratch_.path();
};

TEST_F(MoveAsideTest, MovesToAFreePrivateNameBesideThenRemoves) {
  ASSERT_TRUE(MkdirAll(dir_ + "/1.0/bin", 0755));
  auto aside = MoveAside(dir_ + "/1.0", ".removing-");
  ASSERT_TRUE(aside) << aside.error().message();
  EXPECT_EQ(DirName(*aside), dir_);
  EXPECT_TRUE(BaseName(*aside).starts_with(".removing-")) << *aside;
  EXPECT_TRUE(Stat(*aside + "/bin"));
  // Lstat would also see a dangling link, so this shows that the old name itself is free.
  EXPECT_FALSE(Lstat(dir_ + "/1.0"));

  ASSERT_TRUE(MkdirAll(dir_ + "/2.0/bin", 0755));
  ASSERT_TRUE(RemoveAside(dir_ + "/2.0", ".removing-"));
  auto entries = ListDir(dir_);
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  // The first tree was only moved, never deleted, so its private name is the one entry expected.
  EXPECT_EQ(names, std::vector<std::string>{BaseName(*aside)}) << "2.0 and its private name are gone";
}

TEST_F(MoveAsideTest, AMissingPathIsTheRenamesErrorButNoneForRemoveAside) {
  auto aside = MoveAside(dir_ + "/gone", ".removing-");
  ASSERT_FALSE(aside);
  // The random digits cannot be predicted, so the message is compared only up to the prefix.
  EXPECT_TRUE(aside.error().message().starts_with("rename " + dir_ + "/gone " + dir_ + "/.removing-"))
      << aside.error().message();
  EXPECT_THAT(aside, ErrnoIs(ENOENT));
  EXPECT_TRUE(RemoveAside(dir_ + "/gone", ".removing-"));
}

}  // namespace
}  // namespace base
