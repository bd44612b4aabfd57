#include "liftwell/cmd/progress.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace cmd {
namespace {

TEST(ProgressLineTest, Render) {
  EXPECT_EQ(ProgressLine::Render(0, std::nullopt, 0), "0 B");
  EXPECT_EQ(ProgressLine::Render(12 << 20, uint64_t{150} << 20, 2.0), "12.0 MiB / 150.0 MiB  8%  6.0 MiB/s  23s left");
  EXPECT_EQ(ProgressLine::Render(3 << 20, std::nullopt, 1.0), "3.0 MiB  3.0 MiB/s");
  EXPECT_EQ(ProgressLine::Render(1 << 20, uint64_t{1} << 30, 1.0), "1.0 MiB / 1.0 GiB  0%  1.0 MiB/s  17m03s left");
}

TEST(ProgressLineTest, SilentWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    ProgressLine p(fds[1]);
    EXPECT_FALSE(p.enabled());
    p.Update(100, 200);
  }
  close(fds[1]);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0);  // nothing was written
  close(fds[0]);
}

TEST(ProgressLineTest, DrawsAndClearsOnATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);  // no output processing: read back exactly what was written
  tcsetattr(slave, TCSANOW, &t);
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point now{};  // the line's own clock, moved by hand
  {
    ProgressLine p(slave, [&] { return now; });
    EXPECT_TRUE(p.enabled());
    p.Update(1024, 4096);
    now += 99ms;
    p.Update(2048, 4096);  // within 100 ms of the last drawing: not drawn
    now += 1ms;
    p.Update(3072, 4096);  // no rate yet: too early to tell
    now += 900ms;
    p.Update(2048, 4096);  // a second in: the rate and the time left
  }
  const std::string first = "1.0 KiB / 4.0 KiB  25%";
  const std::string last = "2.0 KiB / 4.0 KiB  50%  2.0 KiB/s  1s left";
  const std::string expected = "\r" + first + "\r3.0 KiB / 4.0 KiB  75%\r" + last + "\r" + std::string(last.size(), ' ') + "\r";
  // The terminal hands the bytes on in its own time: read until all that can come is in (bounded as a
  // guard only, the comparison decides).
  std::string out;
  char buf[256];
  struct pollfd pfd = {master, POLLIN, 0};
  while (out.size() < expected.size() && poll(&pfd, 1, 10000) > 0) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(out, expected);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace cmd
