#include "liftwell/cmd/progress.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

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
  {
    ProgressLine p(slave);
    EXPECT_TRUE(p.enabled());
    p.Update(1024, 4096);
    p.Update(2048, 4096);  // within 100 ms of the first: not drawn
  }
  std::string out;
  char buf[256];
  struct pollfd pfd = {master, POLLIN, 0};
  while (poll(&pfd, 1, 200) > 0) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  const std::string line = "1.0 KiB / 4.0 KiB  25%";
  EXPECT_EQ(out, "\r" + line + "\r" + std::string(line.size(), ' ') + "\r");
  close(slave);
  close(master);
}

}  // namespace
}  // namespace cmd
