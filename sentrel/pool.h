// The pool of kept-alive connections to the child on 127.0.0.1.
//
// A pooled connection is checked immediately before it is reused: one the child has closed, or on
// which the child has written anything unasked, is dropped, so that bytes nobody asked for can
// never be taken for the answer to the next request. A connection idle for longer than the pool's
// idle age is not reused at all: many servers close kept-alive connections after a few idle seconds
// (five is common), and a request sent as the child closes its end is lost with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace sentrel {

namespace asio = boost::asio;

struct ChildConnection {
  asio::ip::tcp::socket socket;
  /// Taken from the pool (the child may have closed it since), not freshly connected.
  bool reused = false;
};

/// How many idle connections a pool keeps when the process may have `openFiles` descriptors open:
/// enough for the requests that many clients have in flight at once, so that a load that ebbs and
/// flows takes its connections from the pool instead of opening new ones, but never more than a
/// quarter of the descriptors (clients and connections in use need the rest), and at most 1,024.
size_t idleLimit(std::uint64_t openFiles);

class ChildPool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultMaxIdleAge{4000};

  /// `maxIdle`: idleLimit of the process's limit on open descriptors, unless given.
  explicit ChildPool(asio::ip::tcp::endpoint child, std::optional<size_t> maxIdle = std::nullopt,
                     std::chrono::milliseconds maxIdleAge = kDefaultMaxIdleAge);

  /// A clean pooled connection, or a new one (`error` says why there is none). `fresh` skips the
  /// pool.
  asio::awaitable<std::optional<ChildConnection>> acquire(boost::system::error_code& error, bool fresh = false);
  /// A clean pooled connection without waiting, if there is one (what acquire tries first).
  std::optional<ChildConnection> takeIdle();
  /// Keeps the connection for reuse when it is clean and there is room.
  void release(asio::ip::tcp::socket s);
  /// Closes every idle connection; later releases are refused.
  void close();
  size_t idle() const { return idle_.size(); }

 private:
  struct Idle {
    asio::ip::tcp::socket socket;
    Clock::time_point since;
  };
  /// Closes the connections idle for longer than the idle age (the oldest are at the front).
  void dropStale(Clock::time_point now);

  asio::ip::tcp::endpoint child_;
  size_t maxIdle_;
  std::chrono::milliseconds maxIdleAge_;
  std::deque<Idle> idle_;  // oldest first; the newest is reused first
  bool closed_ = false;
};

/// True when the child has neither closed the connection nor written anything on it.
bool connectionClean(asio::ip::tcp::socket& s);

}  // namespace sentrel
