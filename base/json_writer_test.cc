/*
 * Checks the exact bytes AppendJSONString writes for each input, in both escape modes.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(JSONWriter, StringEscapesInBothModes) {
  struct Case {
    std::string in;
    std::string minimal;
    std::string html;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"p<1>&q", R"("p<1>&q")", R"("p\u003c1\u003e\u0026q")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")", R"("say \"hi\"\\")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")", R"("\b\f\n\r\t\u0001\u001f")"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")", R"("bad\ufffd\ufffd(")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")", R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    // The "[" already in the string shows that the text is appended, not assigned.
    std::string minimal = "[";
    AppendJSONString(minimal, c.in);
    EXPECT_EQ(minimal, "[" + c.minimal) << c.in;
    std::string html;
    AppendJSONString(html, c.in, JSONEscape::kHTML);
    EXPECT_EQ(html, c.html) << c.in;
  }
}

}  // namespace
}  // namespace base
