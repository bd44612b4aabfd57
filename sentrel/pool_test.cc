// The child-connection pool over real loopback sockets.
#include "sentrel/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace sentrel {
namespace {

using tcp = asio::ip::tcp;

TEST(ChildPool, AConnectionWithUnaskedBytesOrClosedIsNeverReused) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ChildPool pool(acc.local_endpoint());
  std::vector<tcp::socket> accepted;
  std::vector<bool> reusedSeen;
  auto run = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    // A fresh connection, released clean, comes back.
    auto a = co_await pool.acquire(ec);
    accepted.push_back(acc.accept());
    reusedSeen.push_back(a->reused);
    pool.release(std::move(a->socket));
    auto b = co_await pool.acquire(ec);
    reusedSeen.push_back(b->reused);
    pool.release(std::move(b->socket));
    EXPECT_EQ(pool.idle(), 1u);
    // The child writes an unasked reply on the idle connection: it is dropped at reuse.
    asio::write(accepted[0], asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")));
    auto c = co_await pool.acquire(ec);
    accepted.push_back(acc.accept());
    reusedSeen.push_back(c->reused);
    pool.release(std::move(c->socket));
    // The child closes the idle connection: it is dropped at reuse too.
    accepted[1].close();
    auto d = co_await pool.acquire(ec);
    accepted.push_back(acc.accept());
    reusedSeen.push_back(d->reused);
    // A connection with unread bytes when it is given back is not reused either.
    asio::write(accepted[2], asio::buffer(std::string("x")));
    pool.release(std::move(d->socket));
    auto e = co_await pool.acquire(ec);
    accepted.push_back(acc.accept());
    reusedSeen.push_back(e->reused);
    EXPECT_EQ(pool.idle(), 0u);
  };
  asio::co_spawn(ioc, run(), asio::detached);
  ioc.run();
  EXPECT_EQ(reusedSeen, (std::vector<bool>{false, true, false, false, false}));
}

// A connection idle for longer than the pool's idle age is closed instead of being reused: the
// child may be closing it at that very moment.
TEST(ChildPool, AConnectionIdleBeyondTheIdleAgeIsNotReused) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const struct {
    std::chrono::milliseconds age;
    bool reused;
  } cases[] = {{std::chrono::minutes(10), true}, {std::chrono::milliseconds(10), false}};
  for (const auto& c : cases) {
    ChildPool pool(acc.local_endpoint(), std::nullopt, c.age);
    std::optional<bool> reused;
    tcp::socket first(ioc);
    auto run = [&]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      auto a = co_await pool.acquire(ec);
      first = acc.accept();
      const auto released = ChildPool::Clock::now();
      pool.release(std::move(a->socket));
      while (ChildPool::Clock::now() - released <= std::chrono::milliseconds(20)) std::this_thread::yield();
      auto b = co_await pool.acquire(ec);
      reused = b->reused;
    };
    asio::co_spawn(ioc, run(), asio::detached);
    ioc.restart();
    ioc.run();
    EXPECT_EQ(reused, c.reused) << c.age.count();
    if (!c.reused) {
      // The stale connection was closed: the child sees it end.
      char byte;
      boost::system::error_code ec;
      first.read_some(asio::buffer(&byte, 1), ec);
      EXPECT_EQ(ec, asio::error::eof);
    }
  }
}

TEST(ChildPool, IdleLimitFollowsTheDescriptorLimit) {
  const struct {
    std::uint64_t openFiles;
    size_t idle;
  } cases[] = {{1024, 256}, {100, 25}, {3, 0}, {4096, 1024}, {20000, 1024}, {UINT64_MAX, 1024}};
  for (const auto& c : cases) EXPECT_EQ(idleLimit(c.openFiles), c.idle) << c.openFiles;
}

// Beyond its limit the pool closes what is given back: the child sees those connections end.
TEST(ChildPool, KeepsAtMostItsLimitAndClosesTheRest) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ChildPool pool(acc.local_endpoint(), 2);
  std::vector<tcp::socket> accepted;
  auto run = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    std::vector<ChildConnection> held;
    for (int i = 0; i < 3; i++) {
      held.push_back(*co_await pool.acquire(ec));
      accepted.push_back(acc.accept());
    }
    for (auto& c : held) pool.release(std::move(c.socket));
  };
  asio::co_spawn(ioc, run(), asio::detached);
  ioc.run();
  EXPECT_EQ(pool.idle(), 2u);
  std::vector<bool> ended;
  for (auto& s : accepted) {
    s.non_blocking(true);
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    ended.push_back(ec == asio::error::eof);
  }
  EXPECT_EQ(ended, (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace sentrel
