#include "liftwell/cmd/assistant_aligner.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

std::string Align(std::string_view text, char pad = ' ') {
  ColumnAligner tw(0, 4, 2, pad);
  tw.Write(text);
  return tw.Flush();
}

TEST(ColumnAligner, ColumnsAreWidestCellPlusPaddingAndTheLastCellIsFree) {
  EXPECT_EQ(Align("NAME\tVERSION\tSTATUS\n"
                  "bundled\t1.3.0\t\n"
                  "1.4.1-2\t1.4.1\tnot valid: something long\n"),
            "NAME     VERSION  STATUS\n"
            "bundled  1.3.0    \n"
            "1.4.1-2  1.4.1    not valid: something long\n");
}

TEST(ColumnAligner, BlocksEndWhereALineLacksTheColumn) {
  // The middle line has no tab, so the two one-column blocks are sized on their own.
  EXPECT_EQ(Align("a\tx\nno tabs here\nlonger cell\ty\n"), "a  x\nno tabs here\nlonger cell  y\n");
  // A deeper column forms its own block inside the outer one.
  EXPECT_EQ(Align("a\tb\tc\nlong\tz\nq\tbb\tcc\tdd\n"), "a     b  c\nlong  z\nq     bb  cc  dd\n");
}

TEST(ColumnAligner, WidthsCountCharactersNotBytes) {
  EXPECT_EQ(Align("é\tx\nab\ty\n"), "é   x\nab  y\n");
}

TEST(ColumnAligner, KeepsAMissingFinalLineBreakAndStartsAfreshAfterFlush) {
  ColumnAligner tw(0, 4, 2, ' ');
  tw.Write("ab\tc\nd\te");
  EXPECT_EQ(tw.Flush(), "ab  c\nd   e");
  EXPECT_EQ(tw.Flush(), "");
  tw.Write("x\ty\n");
  EXPECT_EQ(tw.Flush(), "x  y\n");
}

TEST(ColumnAligner, TabPaddingEndsColumnsOnTabStops) {
  EXPECT_EQ(Align("a\tb\nabcdefg\tc\n", '\t'), "a\t\t\tb\nabcdefg\t\tc\n");
}

}  // namespace
}  // namespace cmd
