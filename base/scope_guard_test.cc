#include "base/scope_guard.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace base {
namespace {

// Returns early, late or by exception, with a guard armed on the way.
int Leave(std::vector<int>& ran, int how) {
  ScopeGuard first([&] { ran.push_back(1); });
  if (how == 0) return 0;
  ScopeGuard second([&] { ran.push_back(2); });
  if (how == 1) throw std::runtime_error("out");
  return 2;
}

TEST(ScopeGuard, RunsOnEveryWayOutLastArmedFirst) {
  std::vector<int> ran;
  Leave(ran, 0);
  EXPECT_EQ(ran, (std::vector<int>{1}));
  ran.clear();
  EXPECT_THROW(Leave(ran, 1), std::runtime_error);
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));
  ran.clear();
  Leave(ran, 2);
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));
}

TEST(ScopeGuard, DismissedGuardNeverRunsAndAMovedGuardRunsOnce) {
  int runs = 0;
  {
    ScopeGuard g([&] { ++runs; });
    g.Dismiss();
  }
  EXPECT_EQ(runs, 0);
  {
    ScopeGuard g([&] { ++runs; });
    {
      ScopeGuard moved(std::move(g));
    }
    EXPECT_EQ(runs, 1);  // the new owner ran it when its scope ended
  }
  EXPECT_EQ(runs, 1);  // the moved-from guard did not run it again
}

}  // namespace
}  // namespace base
