/*
 * Checks that wrapping an error changes its message but loses nothing beneath it: sentinels, errno
 * values and HTTP statuses are still found from the outermost link. Identity is tested against
 * lookalikes with the same text, since only copies of one construction may match. The rest covers
 * the early return of TRY, the text Annotate and Fail build, and the test matchers, including how
 * they treat a success.
 */
#include "errors/error.h"

#include <cerrno>
#include <gtest/gtest.h>

#include "errors/matchers.h"

namespace errors {
namespace {

const Error kSentinel = New("download stalled");

TEST(ErrorTest, CauseIsReachableThroughAnyNumberOfWrappings) {
  Error inner = PathError("open", "/x/y", ENOENT);
  // Wrap adds nothing to its text, so the cause's message is passed as an argument here and again
  // one level up; the expected string below is those two formats nested.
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
  // Copying shares the node, which is why the copy still counts as the sentinel, while the
  // lookalike two lines down gets a node of its own.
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
  // An error that never had a status reports 0, not a failure.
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

// Either TRY can end the function. Quarter(8) goes 8, 4, 2; Quarter(6) gets 3 from the first Half
// and fails in the second, hence "3 is odd".
Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

TEST(ErrorTest, TryReturnsEarly) {
  EXPECT_EQ(Quarter(8).value(), 2);
  // The explicit has_value keeps the test on success or failure, apart from the number held.
  ASSERT_FALSE(Quarter(6).has_value());
  EXPECT_EQ(Quarter(6).error().message(), "3 is odd");
}

// Annotate and Fail(cause, ...) replace Wrap(cause, "<context>: {}", ..., cause.message()): the same
// text, the same chain.
TEST(ErrorTest, AnnotateKeepsTheCauseAndReadsLikeTheWrapItReplaces) {
  Error inner = PathError("open", "/x/y", EACCES);
  Error old = Wrap(inner, "cannot read {}: {}", "/x/y", inner.message());
  Error now = Annotate(inner, "cannot read {}", "/x/y");
  EXPECT_EQ(now.message(), old.message());
  EXPECT_EQ(now.message(), "cannot read /x/y: open /x/y: permission denied");
  ASSERT_NE(now.cause(), nullptr);
  // Annotate stores a copy of the handle, so the cause is the same node as inner and not just an
  // equal text.
  EXPECT_TRUE(now.cause()->SameAs(inner));
  EXPECT_TRUE(HasErrno(now, EACCES));
  EXPECT_TRUE(IsPermission(now));

  // Twice over, and through Fail: the sentinel and the errno are still found at the bottom.
  Error stalled = New("download stalled").WithErrno(ETIMEDOUT);
  // Two wrappings in one statement: Annotate gives "fetch u: download stalled", then Fail puts
  // "step 2 of 3: " before it and returns the std::unexpected that becomes the Result.
  Result<int> failed = Fail(Annotate(stalled, "fetch {}", "u"), "step {} of {}", 2, 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "step 2 of 3: fetch u: download stalled");
  EXPECT_TRUE(Is(failed.error(), stalled));
  EXPECT_EQ(FindErrno(failed.error()), ETIMEDOUT);
  // A context without arguments is taken as it is (no format pass over the cause's text).
  Error braces = New("bad {pattern}");
  EXPECT_EQ(Annotate(braces, "parse").message(), "parse: bad {pattern}");
}

TEST(ErrorTest, OneCancellationErrorForEveryone) {
  const Error& a = ErrCanceled();
  const Error& b = ErrCanceled();
  EXPECT_TRUE(a.SameAs(b));
  EXPECT_EQ(a.message(), "context canceled");
  EXPECT_TRUE(Is(Annotate(a, "Get \"{}\"", "http://x"), b));
  // The same text built separately is not a cancellation, so callers must return ErrCanceled()
  // itself or wrap it.
  EXPECT_FALSE(Is(New("context canceled"), a));
}

TEST(ErrorTest, MatchersLookThroughTheChainAndRejectSuccess) {
  using ::testing::Not;
  using testing::CauseIs;
  using testing::ErrnoIs;
  using testing::MessageIs;
  Status failed = Fail(PathError("open", "/x", ENOENT), "cannot read {}", "/x");
  EXPECT_THAT(failed, ErrnoIs(ENOENT));
  EXPECT_THAT(failed, Not(ErrnoIs(EACCES)));
  EXPECT_THAT(failed, MessageIs("cannot read /x: open /x: no such file or directory"));
  // MessageIs compares the outermost text alone, so the cause's own message does not match even
  // though it ends the full one.
  EXPECT_THAT(failed, Not(MessageIs("open /x: no such file or directory")));
  // A bare Error works as well as a Status, through the ErrorOf overload that returns its address.
  EXPECT_THAT(failed.error(), ErrnoIs(ENOENT));

  Result<int> canceled = Fail(ErrCanceled(), "Post \"{}\"", "u");
  EXPECT_THAT(canceled, CauseIs(ErrCanceled()));
  EXPECT_THAT(failed, Not(CauseIs(ErrCanceled())));

  Result<int> ok = 1;
  // For a success ErrorOf gives nullptr and Explain returns false, which stops the matcher before
  // it dereferences the pointer. That is also why even an empty message does not match below.
  EXPECT_THAT(ok, Not(CauseIs(ErrCanceled())));
  EXPECT_THAT(Ok(), Not(ErrnoIs(ENOENT)));
  EXPECT_THAT(ok, Not(MessageIs("")));
  ::testing::StringMatchResultListener why;
  // Runs the matcher by hand to capture its explanation, which must quote the whole outer message
  // and not only the cause's.
  EXPECT_FALSE(::testing::ExplainMatchResult(ErrnoIs(EACCES), failed, &why));
  EXPECT_EQ(why.str(), "whose message is \"cannot read /x: open /x: no such file or directory\"");
}

}  // namespace
}  // namespace errors
