#include "errors/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace errors {
namespace {

const Error kSentinel = New("download stalled");

TEST(ErrorTest, CauseIsReachableThroughAnyNumberOfWrappings) {
  Error inner = PathError("open", "/x/y", ENOENT);
  Error mid = Wrap(inner, "failed to stage {}: {}", "/x/y", inner.message());
  Error outer = Wrap(mid, "validation failed: {}", mid.message());
  EXPECT_EQ(outer.message(), "validation failed: failed to stage /x/y: open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(outer));
  EXPECT_FALSE(IsPermission(outer));
  EXPECT_EQ(FindErrno(outer), ENOENT);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), mid.message());
}

TEST(ErrorTest, SentinelsMatchByIdentityNotByText) {
  Error copy = kSentinel;
  Error wrapped = Wrap(copy, "failed: {}", copy.message());
  Error lookalike = New("download stalled");
  EXPECT_TRUE(Is(copy, kSentinel));
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(lookalike, kSentinel));
}

TEST(ErrorTest, HTTPStatusTravelsWithTheChain) {
  Error status = New("unexpected status 404").WithHTTPStatus(404);
  Error outer = Wrap(status, "fetch: {}", status.message());
  EXPECT_EQ(FindHTTPStatus(outer), 404);
  EXPECT_EQ(FindHTTPStatus(New("x")), 0);
}

TEST(ErrorTest, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(FromErrno(EEXIST).message(), "file exists");
  EXPECT_TRUE(HasErrno(FromErrno(EEXIST), EEXIST));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Failf("{} is odd", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

TEST(ErrorTest, TryReturnsEarly) {
  EXPECT_EQ(Quarter(8).value(), 2);
  ASSERT_FALSE(Quarter(6).has_value());
  EXPECT_EQ(Quarter(6).error().message(), "3 is odd");
}

}  // namespace
}  // namespace errors
