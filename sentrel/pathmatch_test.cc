/*
 * Checks path patterns at two levels: matchPath for single patterns, both well-formed and
 * malformed, and pathAllowed for lists of them. A malformed pattern is an error from the first but
 * simply no match in the second.
 */
#include "sentrel/pathmatch.h"

#include <gtest/gtest.h>

#include "errors/matchers.h"
#include "sentrel/auth.h"

namespace sentrel {
namespace {

TEST(MatchPath, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // "?" takes a whole UTF-8 character, so "/?" matches "/é" although the é is two bytes. Case
  // counts, and a trailing star also matches nothing at all, as in "/static/".
  const Case cases[] = {
      {"/static/*", "/static/app.js", true},
      {"/static/*", "/static/", true},
      {"/static/*", "/static/js/app.js", false},
      {"/static/*", "/static", false},
      {"/api/*/x", "/api/v1/x", true},
      {"/api/*/x", "/api/v1/v2/x", false},
      {"/a?c", "/abc", true},
      {"/a?c", "/a/c", false},
      {"/[a-c]x", "/bx", true},
      {"/[a-c]x", "/dx", false},
      {"/[^a-c]x", "/dx", true},
      {"/[^a-c]x", "/ax", false},
      {"/[^a]x", "//x", false},  // a class never matches the separator
      {"/\\*", "/*", true},
      {"/\\*", "/a", false},
      {"/[\\]]", "/]", true},
      {"/*.js", "/app.js", true},
      {"/*.js", "/app.css", false},
      {"/*a*b", "/xaxxb", true},
      {"/é?", "/éx", true},
      {"/?", "/é", true},
      {"/API/*", "/api/x", false},
      {"*", "", true},
      {"", "", true},
      {"", "/", false},
  };
  for (const auto& c : cases) {
    auto m = matchPath(c.pattern, c.name);
    // Stops here on an error, since the next line reads the value.
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(MatchPath, MalformedPatterns) {
  // The path is empty, so each pattern has to be reported from text that no path character
  // reaches. "/[]" fails because a class needs a member before "]" closes it, "/[z-]" because the
  // range has no upper end.
  for (auto p : {"[", "/[a", "/[a-", "/[]", "/[^]", "/\\", "/[z-]", "/x/[", "/*/[a"}) {
    auto m = matchPath(p, "");
    ASSERT_FALSE(m) << p;
    EXPECT_THAT(m, errors::testing::CauseIs(errBadPattern())) << p;
    EXPECT_EQ(m.error().message(), "syntax error in pattern");
  }
  // Malformed even when the start of the path already fails to match.
  EXPECT_FALSE(matchPath("/a/[", "/b/c"));
}

TEST(PathAllowed, PatternsInOrder) {
  std::vector<std::string> patterns = {"/api/*", "/"};
  EXPECT_TRUE(pathAllowed("/api/x", patterns));
  EXPECT_TRUE(pathAllowed("/", patterns));
  EXPECT_FALSE(pathAllowed("/api/x/y", patterns));
  EXPECT_FALSE(pathAllowed("/other", patterns));
  // An empty list allows every path.
  EXPECT_TRUE(pathAllowed("/anything/at/all", {}));
  EXPECT_FALSE(pathAllowed("/x", {"[", "/y"}));  // a malformed pattern matches nothing
}

}  // namespace
}  // namespace sentrel
