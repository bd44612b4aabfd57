#include "sentrel/header_budget.h"

#include <gtest/gtest.h>

namespace sentrel {
namespace {

TEST(HeaderBudget, ShedsTheOldestUnfinishedHeadsBeyondTheLimit) {
  HeaderBudget b(100);
  std::vector<int> shed;
  auto h1 = b.open([&] { shed.push_back(1); });
  auto h2 = b.open([&] { shed.push_back(2); });
  auto h3 = b.open([&] { shed.push_back(3); });
  b.grow(h1, 40);
  b.grow(h2, 40);
  b.grow(h3, 20);
  EXPECT_EQ(b.total(), 100u);
  EXPECT_TRUE(shed.empty());
  // h3 grows: the oldest (h1) goes, then the total fits.
  b.grow(h3, 50);
  EXPECT_EQ(shed, std::vector<int>{1});
  EXPECT_EQ(b.total(), 90u);
  // A shed head no longer counts, even when its reader grows it once more before it ends.
  b.grow(h1, 80);
  EXPECT_EQ(b.total(), 90u);
  // The growing head itself is never shed; the others go oldest first.
  b.grow(h2, 95);
  EXPECT_EQ(shed, (std::vector<int>{1, 3}));
  EXPECT_EQ(b.total(), 95u);
  b.close(h1);
  b.close(h2);
  b.close(h3);
  EXPECT_EQ(b.total(), 0u);
  EXPECT_EQ(b.shed(), 2u);

  // Heads opened after others closed start empty and unshed, keep their order, and only their own
  // callbacks run.
  auto h4 = b.open([&] { shed.push_back(4); });
  auto h5 = b.open([&] { shed.push_back(5); });
  b.grow(h4, 60);
  b.grow(h5, 30);
  EXPECT_EQ(b.total(), 90u);
  b.grow(h5, 70);
  EXPECT_EQ(shed, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(b.total(), 70u);
  b.close(h4);
  b.close(h5);
  EXPECT_EQ(b.total(), 0u);
}

}  // namespace
}  // namespace sentrel
