// One-shot events on sentrel's io_context, and the shutdown context built from one.
//
// Everything of sentrel runs on one thread, so these need no locks. A wait is a coroutine that
// returns once the event is set, or at once when its own operation is cancelled (for example when
// it loses a race against another wait).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sentrel {

namespace asio = boost::asio;

class Event {
 public:
  explicit Event(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  /// Sets the event; every wait returns. Later calls do nothing.
  void Set() {
    if (set_) return;
    set_ = true;
    timer_.cancel();
  }
  bool IsSet() const { return set_; }
  asio::awaitable<void> Wait();

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

/// The shutdown context: ends on SIGINT/SIGTERM (run subscribes), on teardown, or on the liveness
/// task's word. Stop may be called any number of times; only the first has an effect.
class ShutdownContext {
 public:
  explicit ShutdownContext(asio::any_io_executor ex) : ended_(ex) {}
  void Stop() { ended_.Set(); }
  bool Done() const { return ended_.IsSet(); }
  asio::awaitable<void> Wait() { return ended_.Wait(); }

 private:
  Event ended_;
};

}  // namespace sentrel
