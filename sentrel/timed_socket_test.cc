// The client socket's deadline over real loopback sockets: when a pending read ends, and that moving a
// deadline later or clearing it keeps the connection open.
#include "sentrel/timed_socket.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace sentrel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// One change of the deadline: `after` from the previous step, a new one `in` from then, or none.
struct DeadlineStep {
  Ms after;
  std::optional<Ms> in;  // nullopt: expires_never
};

struct DeadlineCase {
  std::string name;
  std::vector<DeadlineStep> steps;
  // The read must not end before this; nullopt: it must not end at all (the peer's byte arrives).
  std::optional<Ms> closesNotBefore;
};

// Runs the steps while a read waits on the timed socket. Returns when the read ended (from the first
// step) and whether it ended with an error.
struct ReadEnd {
  Ms ended{0};
  bool failed = false;
  size_t bytes = 0;
};

ReadEnd runDeadlineCase(const DeadlineCase& c) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(ioc);
  peer.connect(acc.local_endpoint());
  TimedSocket s(acc.accept());
  ReadEnd out;
  const auto start = std::chrono::steady_clock::now();
  bool readDone = false;
  auto reader = [&]() -> asio::awaitable<void> {
    char b[8];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    out.ended = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    out.failed = static_cast<bool>(ec);
    out.bytes = n;
    readDone = true;
  };
  auto driver = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(ioc);
    for (const DeadlineStep& st : c.steps) {
      t.expires_after(st.after);
      co_await t.async_wait(asio::use_awaitable);
      if (st.in) s.expires_after(*st.in);
      else s.expires_never();
    }
    if (!c.closesNotBefore) {
      // Well past every deadline that was cleared or moved: the connection must still carry a byte.
      t.expires_after(600ms);
      co_await t.async_wait(asio::use_awaitable);
      if (!readDone) asio::write(peer, asio::buffer("x", 1));
    }
  };
  asio::co_spawn(ioc, reader(), asio::detached);
  asio::co_spawn(ioc, driver(), asio::detached);
  ioc.run_for(10s);
  EXPECT_TRUE(readDone) << c.name << ": the read never ended";
  return out;
}

TEST(TimedSocket, APendingReadEndsAtTheDeadlineThatHoldsLast) {
  const std::vector<DeadlineCase> cases = {
      {"one deadline", {{0ms, 150ms}}, 150ms},
      {"an earlier deadline replaces a later one", {{0ms, 20s}, {0ms, 150ms}}, 150ms},
      {"a later deadline postpones an earlier one", {{0ms, 50ms}, {0ms, 400ms}}, 400ms},
      {"a deadline moved later after a while", {{0ms, 200ms}, {100ms, 300ms}}, 400ms},
      {"a cleared deadline closes nothing", {{0ms, 50ms}, {0ms, std::nullopt}}, std::nullopt},
      {"a deadline set again after clearing", {{0ms, 50ms}, {0ms, std::nullopt}, {100ms, 150ms}}, 250ms},
  };
  for (const DeadlineCase& c : cases) {
    const ReadEnd o = runDeadlineCase(c);
    if (c.closesNotBefore) {
      EXPECT_TRUE(o.failed) << c.name;
      EXPECT_EQ(o.bytes, 0u) << c.name;
      // A steady timer never ends early, so this bound holds however slow the machine is. A deadline
      // that was lost shows as a read that never ends (runDeadlineCase's guard), not as a late one.
      EXPECT_GE(o.ended, *c.closesNotBefore) << c.name;
    } else {
      EXPECT_FALSE(o.failed) << c.name;
      EXPECT_EQ(o.bytes, 1u) << c.name;
    }
  }
}

TEST(TimedSocket, DestroyedWithAWaitPendingClosesAndLeavesNothingBehind) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(ioc);
  peer.connect(acc.local_endpoint());
  {
    TimedSocket s(acc.accept());
    s.expires_after(30s);
  }
  // The peer sees the end of the connection, and the loop has no wait left to run for 30 s: it runs out
  // of work (stopped) rather than being cut short by the 10 s guard.
  ioc.run_for(10s);
  EXPECT_TRUE(ioc.stopped());
  char b[1];
  boost::system::error_code ec;
  peer.read_some(asio::buffer(b), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace sentrel
