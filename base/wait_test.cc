/*
 * Checks what ends a Waiter's wait, with real pipes as descriptors: an empty pipe stays silent,
 * while one written byte keeps its read end ready, since no test reads it back. The first test
 * settles every condition before the wait begins and so checks which one wins. The next two leave
 * a silent pipe to a stop or a deadline, and the last uses the span form, where revents tells the
 * descriptors apart.
 */
#include "base/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace base {
namespace {

using Clock = Waiter::Clock;

// A pipe whose descriptors close with it.
struct TestPipe {
  TestPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
  void Put() { ASSERT_EQ(::write(write.get(), "x", 1), 1); }
  // Both ends stay open for the whole test: closing the write end would raise POLLHUP on the read
  // end and wake a wait meant to stay silent.
  UniqueFd read, write;
};

TEST(WaiterTest, EndsByTheDescriptorTheStopOrTheDeadline) {
  struct Case {
    const char* name;
    bool ready;      // the descriptor has a byte to read
    bool stopped;    // the stop was requested before the wait
    bool ignore;     // the waiter no longer watches the stop
    bool past;       // the deadline has passed
    Waited want;
  } cases[] = {
      {"ready", true, false, false, false, Waited::kReady},
      {"the stop wins over a ready descriptor", true, true, false, false, Waited::kStopped},
      {"stopped", false, true, false, false, Waited::kStopped},
      {"an ignored stop leaves the descriptor", true, true, true, false, Waited::kReady},
      {"an ignored stop leaves the deadline", false, true, true, true, Waited::kDeadline},
      {"a passed deadline ends the wait before the descriptor is looked at", true, false, false, true,
       Waited::kDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPipe p;
    if (c.ready) p.Put();
    std::stop_source src;
    if (c.stopped) src.request_stop();
    Waiter waiter(src.get_token());
    ASSERT_TRUE(waiter.status());
    // Comes after the stop has been requested, so these rows show that a stop which already fired
    // is dropped too.
    if (c.ignore) waiter.IgnoreStop();
    if (c.past) waiter.SetDeadline(Clock::now() - std::chrono::milliseconds(1));
    auto w = waiter.ForFd(p.read.get(), POLLIN);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, c.want);
  }
}

TEST(WaiterTest, AStopFromAnotherThreadEndsAWaitInProgress) {
  TestPipe p;  // nothing is ever written
  std::stop_source src;
  Waiter waiter(src.get_token());
  // The stop may land before the wait starts or during it; both must give kStopped. With no
  // deadline set, a missed stop would hang the test.
  std::thread stopper([&] { src.request_stop(); });
  auto w = waiter.ForFd(p.read.get(), POLLIN);
  // Joined before the assertion, because a failing ASSERT returns at once and destroying a
  // joinable std::thread terminates the program.
  stopper.join();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, Waited::kStopped);
}

TEST(WaiterTest, ADeadlineEndsAWaitOnASilentDescriptor) {
  TestPipe p;
  Waiter waiter({}, Clock::now() + std::chrono::milliseconds(20));
  auto w = waiter.ForFd(p.read.get(), POLLIN);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, Waited::kDeadline);
}

TEST(WaiterTest, ManyDescriptorsSayWhichIsReady) {
  std::vector<TestPipe> pipes(10);
  pipes[9].Put();
  std::vector<pollfd> fds;
  for (auto& p : pipes) fds.push_back({p.read.get(), POLLIN, 0});
  Waiter waiter({});
  auto w = waiter.ForAny(fds);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, Waited::kReady);
  for (size_t i = 0; i < fds.size(); ++i) EXPECT_EQ(fds[i].revents != 0, i == 9) << i;
}

}  // namespace
}  // namespace base
