#include "base/json_depth.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JSONDepth, CountsOnlyStructureOutsideStrings) {
  struct Case {
    std::string text;
    size_t limit;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"[[[]]]", 3, ""},
      {"[[[[]]]]", 3, "parse error at byte 4: nesting deeper than 3 levels"},
      {R"({"a":{"b":[1]}})", 3, ""},
      {R"({"a":{"b":[[1]]}})", 3, "parse error at byte 12: nesting deeper than 3 levels"},
      {R"(["[[[[[[", "{{{{"])", 1, ""},
      {R"(["\"[[[[", "\\", [0]])", 2, ""},          // an escaped quote does not end the string
      {R"(["\\"[[[]]]])", 2, "parse error at byte 7: nesting deeper than 2 levels"},  // an escaped backslash does
      {"[] [[[[[[", 1, ""},                           // what follows the first value is the parser's business
      {"]]]][[[[[[", 1, ""},                          // unbalanced: left to the parser
      {"", 1, ""},
      {"\"[[[[", 1, ""},
  };
  for (const auto& c : cases) {
    auto st = CheckJSONDepth(c.text, c.limit);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.text << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().message(), c.error) << c.text;
    }
  }
  EXPECT_TRUE(CheckJSONDepth(std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']')));
  EXPECT_FALSE(CheckJSONDepth(std::string(kMaxJSONDepth + 1, '[')));
}

}  // namespace
}  // namespace base
