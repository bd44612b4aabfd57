/*
 * Checks the path helpers against literal results, covering empty paths, the root, trailing
 * slashes and ".." that climbs past the start. Just the relative case of Abs depends on where the
 * test runs.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace base {
namespace {

TEST(PathsTest, Clean) {
  std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"/", "/"},         {"a//b/../c/", "a/c"}, {"/../x", "/x"},
      {"../../a", "../../a"}, {"a/../..", ".."}, {"./", "."},         {"/a/./b/.", "/a/b"},
      {"//a", "/a"},      {"a/b/../../..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(PathsTest, JoinBaseDir) {
  EXPECT_EQ(Join("a", "b/../c"), "a/c");
  // Three elements go through the variadic template, which joins the first two and then adds the
  // rest.
  EXPECT_EQ(Join("/opt/x", "2025.09.0-47", "docs"), "/opt/x/2025.09.0-47/docs");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("", "x/"), "x");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
}

TEST(PathsTest, AbsUsesWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The expected value is built from getcwd, so the test holds in whatever directory it is
  // started.
  EXPECT_EQ(Abs("x/../y").value(), Join(cwd, "y"));
  EXPECT_EQ(Abs("/a/../b").value(), "/b");
}

TEST(PathsTest, IsWithin) {
  EXPECT_TRUE(IsWithin("/opt/x", "/opt/x/a"));
  EXPECT_TRUE(IsWithin("/opt/x/", "/opt/x/a/../b"));
  // The refusals are the base itself, a sibling that shares its first letters, and a path that
  // leaves the base once ".." is resolved.
  EXPECT_FALSE(IsWithin("/opt/x", "/opt/x"));
  EXPECT_FALSE(IsWithin("/opt/x", "/opt/xy"));
  EXPECT_FALSE(IsWithin("/opt/x", "/opt/x/../y"));
  EXPECT_TRUE(IsWithin("/", "/etc"));
}

}  // namespace
}  // namespace base
