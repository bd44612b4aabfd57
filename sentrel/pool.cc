/*
 * Keeps connections to the child open between requests and hands them out again. A released
 * connection joins the back of the queue with the current time, and reuse takes from the back too,
 * so the front stays the oldest and dropStale can stop at the first entry young enough.
 */
#include "sentrel/pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sentrel/connection_options.h"
#include "sentrel/open_files.h"

namespace sentrel {

using tcp = asio::ip::tcp;

size_t idleLimit(std::uint64_t openFiles) {
  constexpr std::uint64_t kMost = 1024;
  // 1,024 descriptors give 256 and 20,000 give 1,024 instead of 5,000; 3 give 0, so nothing is
  // kept.
  return static_cast<size_t>(std::min(openFiles / 4, kMost));
}

ChildPool::ChildPool(tcp::endpoint child, std::optional<size_t> maxIdle, std::chrono::milliseconds maxIdleAge)
    : child_(child), maxIdle_(maxIdle.value_or(idleLimit(openFileLimit()))), maxIdleAge_(maxIdleAge) {}

bool connectionClean(tcp::socket& s) {
  char c;
  // Peeking leaves any byte in place. A result of 0 means the child closed, 1 that it wrote
  // something; only "would block" counts as clean.
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void ChildPool::dropStale(Clock::time_point now) {
  while (!idle_.empty() && now - idle_.front().since > maxIdleAge_) idle_.pop_front();
}

std::optional<ChildConnection> ChildPool::takeIdle() {
  dropStale(Clock::now());
  while (!idle_.empty()) {
    // Moved out before the check, so an unclean socket closes at the end of this pass and the next
    // newest is tried.
    tcp::socket s = std::move(idle_.back().socket);
    idle_.pop_back();
    if (connectionClean(s)) return ChildConnection{std::move(s), true};
  }
  return std::nullopt;
}

asio::awaitable<std::optional<ChildConnection>> ChildPool::acquire(boost::system::error_code& error, bool fresh) {
  if (!fresh) {
    if (auto c = takeIdle()) co_return c;
  }
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(child_, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    error = ec;
    co_return std::nullopt;
  }
  setConnectionOptions(s, child_.address());
  co_return ChildConnection{std::move(s), false};
}

void ChildPool::release(tcp::socket s) {
  // The check for a closed or written-on connection is made once, when it is taken again (acquire):
  // by then it covers everything the child did while the connection was idle.
  if (closed_) return;
  const Clock::time_point now = Clock::now();
  dropStale(now);
  // Returning without storing the socket destroys it, which closes the connection.
  if (idle_.size() >= maxIdle_) return;
  idle_.push_back(Idle{std::move(s), now});
}

void ChildPool::close() {
  closed_ = true;
  idle_.clear();
}

}  // namespace sentrel
