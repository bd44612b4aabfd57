// A client's TCP connection with a deadline: when the deadline passes, the socket is closed, so that
// whatever operation waits on it ends with an error and no later one succeeds.
//
//   TimedSocket s(std::move(accepted));
//   s.expires_after(10s);                 // the head must arrive within 10 s
//   co_await s.async_read_some(buf, token);
//   s.expires_never();                    // bodies have no time limit
//
// Reads and writes go to the socket itself, as on a plain socket: an operation costs no more
// than it does there. The timer is lazy. A wait is started only when none is pending or the new
// deadline is earlier than the pending one; a wait that ends before the current deadline starts
// the next one. Moving a deadline later, as each kept-alive request does, costs no timer operation.
#pragma once

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sentrel {

class TimedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  /// What a TLS stream over it asks of its lower layer.
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
  using clock = std::chrono::steady_clock;

  explicit TimedSocket(boost::asio::ip::tcp::socket s) : impl_(std::make_shared<Impl>(std::move(s))) {}
  ~TimedSocket() {
    // A pending wait holds the state until it has been cancelled; the socket closes now.
    impl_->generation++;
    boost::system::error_code ignored;
    impl_->timer.cancel();
    impl_->socket.close(ignored);
  }
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  executor_type get_executor() { return impl_->socket.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return impl_->socket; }
  lowest_layer_type& lowest_layer() { return impl_->socket.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return impl_->socket.lowest_layer(); }

  void expires_after(clock::duration d) {
    impl_->deadline = clock::now() + d;
    if (!impl_->waiting || impl_->deadline < impl_->timer.expiry()) arm(impl_);
  }
  void expires_never() { impl_->deadline = clock::time_point::max(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return impl_->socket.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return impl_->socket.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  struct Impl {
    explicit Impl(boost::asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    clock::time_point deadline = clock::time_point::max();
    bool waiting = false;
    // Tells a wait that was cancelled or replaced from the current one.
    unsigned generation = 0;
  };

  // Starts a wait for the current deadline, replacing any pending one.
  static void arm(const std::shared_ptr<Impl>& impl) {
    const unsigned gen = ++impl->generation;
    impl->waiting = true;
    impl->timer.expires_at(impl->deadline);
    impl->timer.async_wait([impl, gen](const boost::system::error_code&) {
      if (gen != impl->generation) return;  // replaced, or the socket is gone
      impl->waiting = false;
      if (impl->deadline == clock::time_point::max()) return;
      if (clock::now() < impl->deadline) {
        arm(impl);
        return;
      }
      boost::system::error_code ignored;
      impl->socket.close(ignored);
    });
  }

  std::shared_ptr<Impl> impl_;
};

/// Streams that are plain TCP underneath (not TLS): the kernel can move their bytes itself, and
/// a write may go to the socket directly.
template <class S>
inline constexpr bool kPlainTcp =
    std::is_same_v<S, boost::asio::ip::tcp::socket> || std::is_same_v<S, TimedSocket>;

template <class S>
boost::asio::ip::tcp::socket& tcpSocket(S& s) {
  if constexpr (std::is_same_v<S, boost::asio::ip::tcp::socket>) return s;
  else return s.socket();
}

}  // namespace sentrel
