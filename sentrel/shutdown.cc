/*
 * Suspends a coroutine on a timer that doesn't expire by itself: Set() cancels it, and the loop
 * then sees the flag.
 */
#include "sentrel/shutdown.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sentrel {

asio::awaitable<void> Event::Wait() {
  while (!set_) {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Set() and a cancelled wait both end the timer wait early, so its error is ignored and the
    // coroutine's own cancellation state tells them apart.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace sentrel
