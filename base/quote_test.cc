/*
 * Runs Quote over a table of inputs and exact results, from plain text to malformed UTF-8 and
 * hidden code points.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, Table) {
  // Most expected values are raw strings, whose backslashes are literal characters, while the
  // inputs hold the real bytes. The input with a NUL states its length, as conversion from the
  // bare literal would stop there.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // printable kept
      {"bad \xff\xfe end", R"("bad \xff\xfe end")"},
      {"cut \xe2\x82", R"("cut \xe2\x82")"},                        // truncated sequence
      {"over \xc0\xaf", R"("over \xc0\xaf")"},                      // overlong form
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},                          // non-printable code points
      {"c1\xc2\x85", R"("c1\u0085")"},
      {"bom\xef\xbb\xbf", R"("bom\ufeff")"},
      {"ls\xe2\x80\xa8", R"("ls\u2028")"},
      {"pua\xf3\xb0\x80\x80", R"("pua\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace base
