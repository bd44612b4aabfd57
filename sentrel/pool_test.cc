// The child-connection pool over real loopback sockets.
#include "sentrel/pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sentrel
