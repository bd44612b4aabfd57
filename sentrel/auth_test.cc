/*
 * Checks the token and path functions on literal inputs; they keep no state, so the cases need no
 * set-up.
 */
#include "sentrel/auth.h"

#include <gtest/gtest.h>

namespace sentrel {
namespace {

// The unequal values differ in the last byte alone, by one byte more, by one byte less and by
// being empty.
TEST(ValidToken, LengthAndContent) {
  EXPECT_TRUE(validToken("secret", "secret"));
  EXPECT_FALSE(validToken("secreT", "secret"));
  EXPECT_FALSE(validToken("secret1", "secret"));
  EXPECT_FALSE(validToken("secre", "secret"));
  EXPECT_FALSE(validToken("", "secret"));
  EXPECT_TRUE(validToken("", ""));
}

TEST(DecodePath, EscapesAndErrors) {
  EXPECT_EQ(decodePath("/a%2Fb"), "/a/b");
  // Decoding leaves the ".." in place; removing it is the work of cleanPath.
  EXPECT_EQ(decodePath("/%2e%2E/x"), "/../x");
  EXPECT_EQ(decodePath("/a+b%20c"), "/a+b c");
  EXPECT_EQ(decodePath("/%41"), "/A");
  EXPECT_EQ(decodePath("/%4"), std::nullopt);
  EXPECT_EQ(decodePath("/%zz"), std::nullopt);
  EXPECT_EQ(decodePath("/%"), std::nullopt);
}

TEST(CleanPath, RouterForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/", "/"},           {"", "/"},           {"//a", "/a"},         {"/a//b/", "/a/b/"},
      {"/a/./b", "/a/b"},   {"/a/../b", "/b"},   {"/../x", "/x"},       {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},  {"/.", "/"},         {"/__sentrel/teardown/", "/__sentrel/teardown/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(EscapePath, KeepsPathCharacters) {
  // The é is two bytes in UTF-8, each escaped separately; an unescaped '?' or '#' would end the
  // path.
  EXPECT_EQ(escapePath("/a b/é?#"), "/a%20b/%C3%A9%3F%23");
  EXPECT_EQ(escapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
}

}  // namespace
}  // namespace sentrel
