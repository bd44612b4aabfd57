#include "base/json_depth.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace base {
namespace {

struct DepthCase {
  std::string text;
  size_t limit;
  std::string error;  // empty: accepted
};

const DepthCase kDepthCases[] = {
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

TEST(JSONDepth, CountsOnlyStructureOutsideStrings) {
  for (const auto& c : kDepthCases) {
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

// A body read from the network arrives cut anywhere: fed a byte at a time, the scanner gives the answer
// it gives for the whole text, with the byte counted from the start of the text.
TEST(JSONScanner, PiecesGiveTheAnswerOfTheWholeText) {
  for (const auto& c : kDepthCases) {
    JSONScanner scanner(c.limit);
    errors::Result<bool> last = false;
    for (char ch : c.text) {
      last = scanner.Feed(std::string_view(&ch, 1));
      if (!last) break;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(last) << c.text << ": " << last.error().message();
    } else {
      ASSERT_FALSE(last) << c.text;
      EXPECT_EQ(last.error().message(), c.error) << c.text;
      EXPECT_EQ(scanner.Feed("]").error().message(), c.error) << "a refusal is final: " << c.text;
    }
  }
}

TEST(JSONScanner, EndsWhereTheFirstArrayOrObjectCloses) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<bool> ended;  // after each piece
  };
  const Case cases[] = {
      {{" {\"a\":", "[1,2]", "}", " [[["}, {false, false, true, true}},
      {{R"({"x":"}]")", "}"}, {false, true}},               // brackets in a string do not count
      {{R"(["\)", R"("]")", "]"}, {false, false, true}},     // an escape cut between two pieces
      {{"12", "34 ", "\"a\""}, {false, false, false}},        // a scalar has no closing mark
      {{"\"x\" ", "{}"}, {false, true}},                     // what follows a scalar is scanned on
      {{"]"}, {true}},                                       // nothing open: the parser's business
  };
  for (const auto& c : cases) {
    JSONScanner scanner;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      auto ended = scanner.Feed(c.pieces[i]);
      ASSERT_TRUE(ended) << c.pieces[i];
      EXPECT_EQ(*ended, c.ended[i]) << "after piece " << i << " \"" << c.pieces[i] << "\"";
    }
  }
}

TEST(JSONScanner, WithoutALimitOnlyTheEndMatters) {
  JSONScanner scanner(kNoJSONDepthLimit);
  auto open = scanner.Feed(std::string(100000, '['));
  ASSERT_TRUE(open);
  EXPECT_FALSE(*open);
  auto closed = scanner.Feed(std::string(100000, ']'));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed);
}

}  // namespace
}  // namespace base
