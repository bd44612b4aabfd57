#include "liftwell/internal/installer/early_removal.h"

#include <memory>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/archive_fixture.h"

namespace installer {
namespace {

class EarlyRemovalTest : public archive_test::ScratchTest {
 protected:
  // A small tree: a directory with a file and a subdirectory.
  std::string Tree() {
    const std::string t = dir_ + "/extract";
    EXPECT_TRUE(base::MkdirAll(t + "/sub", 0755));
    archive_test::WriteFile(t + "/sub/f", "f", 0644);
    return t;
  }
  static bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
};

// Started early or not, the tree is gone once the removal is finished or the object goes.
TEST_F(EarlyRemovalTest, RemovesTheTreeOnEveryPath) {
  enum class Path { kFinishOnly, kStartThenFinish, kStartThenDestroy };
  for (Path path : {Path::kFinishOnly, Path::kStartThenFinish, Path::kStartThenDestroy}) {
    SCOPED_TRACE(static_cast<int>(path));
    const std::string t = Tree();
    {
      EarlyRemoval r(t);
      if (path != Path::kFinishOnly) r.Start();
      if (path != Path::kStartThenDestroy) {
        auto st = r.Finish();
        EXPECT_TRUE(st) << st.error().message();
      }
    }
    EXPECT_FALSE(Exists(t));
  }
}

TEST_F(EarlyRemovalTest, NeverStartedNorFinishedLeavesTheTree) {
  const std::string t = Tree();
  { EarlyRemoval r(t); }
  // The removal belongs to where the run's removals happen; destruction alone does not remove.
  EXPECT_TRUE(Exists(t + "/sub/f"));
}

}  // namespace
}  // namespace installer
