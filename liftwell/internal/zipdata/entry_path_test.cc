#include "liftwell/internal/zipdata/entry_path.h"

#include <gtest/gtest.h>

namespace zipdata {
namespace {

// The two rules agree on every name but an empty or rooted one; neither lets a name leave the
// destination.
TEST(EntryPath, EachRuleOnTheSameNames) {
  const std::string dest = "/opt/lumicore/.work-1/docs";
  struct Case {
    const char* name;
    const char* below;    // kBelowDestination: the path below dest, or "-" for refused
    const char* refused;  // kRefused: the same
  } cases[] = {
      {"a", "a", "a"},
      {"a/b/", "a/b", "a/b"},
      {"./a", "a", "a"},
      {"a/../b", "b", "b"},
      {"..a", "..a", "..a"},
      {"a\\..\\..\\x", "a\\..\\..\\x", "a\\..\\..\\x"},
      {".", "", ""},
      {"./", "", ""},
      {"/etc/passwd", "etc/passwd", "-"},
      {"/../x", "-", "-"},
      {"/", "", "-"},
      {"", "", "-"},
      {"..", "-", "-"},
      {"../x", "-", "-"},
      {"a/../../x", "-", "-"},
      {"a/../..", "-", "-"},
  };
  auto show = [&dest](const std::optional<std::string>& p) -> std::string {
    if (!p) return "-";
    if (*p == dest) return "";
    return p->starts_with(dest + "/") ? p->substr(dest.size() + 1) : "outside: " + *p;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(EntryPath(dest, c.name, RootedNames::kBelowDestination)), c.below);
    EXPECT_EQ(show(EntryPath(dest, c.name, RootedNames::kRefused)), c.refused);
    EXPECT_EQ(IsLocalName(c.name), std::string(c.refused) != "-");
  }
}

}  // namespace
}  // namespace zipdata
