/*
 * Checks the reading and judging of answers over real pipes: successive calls on one descriptor,
 * both sides of the length limit, a bad descriptor and a stop request. Feed supplies the input
 * from a detached thread, and the tests close the read end it returns.
 */
#include "base/prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "base/interrupt.h"
#include "errors/matchers.h"

namespace base {
namespace {

// A pipe with the given bytes written and the write end closed.
int Feed(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A thread of its own, because a pipe may hold less than the long inputs and a write here would
  // then block before the test starts reading. The bytes are captured by copy, since the thread
  // can outlive this call.
  std::thread([fd = fds[1], bytes] {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  }).detach();
  return fds[0];
}

TEST(PromptTest, LinesAndEndOfInput) {
  int fd = Feed("y\r\n Y \nlast");
  EXPECT_EQ(ReadAnswerLine(fd).value(), "y");
  // Inner blanks survive the reading; trimming is left to IsYes.
  EXPECT_EQ(ReadAnswerLine(fd).value(), " Y ");
  EXPECT_EQ(ReadAnswerLine(fd).value(), "last");
  EXPECT_EQ(ReadAnswerLine(fd).value(), std::nullopt);
  close(fd);
}

TEST(PromptTest, OverlongLineAndReadFailuresAreErrors) {
  int fd = Feed(std::string(64 * 1024 + 1, 'y') + "\n");
  auto long_line = ReadAnswerLine(fd);
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().message(), "read answer: line longer than 64 KiB");
  close(fd);
  fd = Feed(std::string(64 * 1024, 'n') + "\n");
  EXPECT_EQ(ReadAnswerLine(fd).value()->size(), 64u * 1024);
  close(fd);
  auto bad = ReadAnswerLine(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read answer: bad file descriptor");
}

TEST(PromptTest, StopTokenEndsTheWait) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::stop_source src;
  std::thread t([&] { src.request_stop(); });
  // Nothing is written and the write end stays open, so only the stop can end this call, whether
  // it is requested before or during the wait.
  auto r = ReadAnswerLine(fds[0], src.get_token());
  EXPECT_THAT(r, errors::testing::MessageIs("read answer: interrupted"));
  EXPECT_THAT(r, errors::testing::CauseIs(ErrInterrupted()));
  t.join();
  close(fds[0]);
  close(fds[1]);
}

TEST(PromptTest, OnlyYMeansYes) {
  EXPECT_TRUE(IsYes(" y\t"));
  EXPECT_TRUE(IsYes("Y"));
  EXPECT_FALSE(IsYes("yes"));
  EXPECT_FALSE(IsYes(""));
  EXPECT_FALSE(IsYes(std::nullopt));
  EXPECT_FALSE(IsYes("n"));
}

}  // namespace
}  // namespace base
