// The upgrade tunnel: after a 101 reply the client and the child are joined byte for byte (WebSocket
// and the like) until either side ends.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "sentrel/timed_socket.h"

namespace sentrel {

namespace tunnel_detail {

namespace asio = boost::asio;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How a plain socket's next message is read. On io_uring a receive goes to the kernel as it is and
// completes with the bytes: one turn through the loop and no call of our own. On epoll Asio tries a
// receive at once, which finds the socket empty between interactive messages, and receives again
// after the wait: waiting first and reading here spares that try.
#ifdef BOOST_ASIO_HAS_IO_URING
inline constexpr bool kWaitThenRead = false;
#else
inline constexpr bool kWaitThenRead = true;
#endif

// Sends what `s` takes without waiting; returns the count sent, 0 when none (the socket is full,
// or failed: the write that follows reports why). No other write is pending on `s`, so the bytes
// keep their order.
inline size_t sendNow(asio::ip::tcp::socket& s, const char* data, size_t n) {
  const ssize_t sent = ::send(s.native_handle(), data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<size_t>(sent) : 0;
}

// Copies bytes from `from` to `to` until either side ends, then shuts both sockets down so that the
// other direction ends too.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, asio::ip::tcp::socket& a, asio::ip::tcp::socket& b) {
  constexpr size_t kSize = 16 * 1024;
  std::unique_ptr<char[]> buf(new char[kSize]);
  for (;;) {
    boost::system::error_code ec;
    size_t n = 0;
    if constexpr (kPlainTcp<From> && kWaitThenRead) {
      // Every read waits first, also after a full buffer: the wait is where other connections get
      // their turn.
      auto [wec] = co_await tcpSocket(from).async_wait(asio::ip::tcp::socket::wait_read, kTuple);
      if (wec) break;
      const ssize_t got = ::recv(tcpSocket(from).native_handle(), buf.get(), kSize, MSG_DONTWAIT);
      if (got > 0) n = static_cast<size_t>(got);
      else if (got == 0) ec = asio::error::eof;
      else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      else ec = {errno, boost::system::system_category()};
    } else {
      std::tie(ec, n) = co_await from.async_read_some(asio::buffer(buf.get(), kSize), kTuple);
    }
    if (n > 0) {
      // An interactive message is small and the peer's window is open: it usually leaves at once,
      // which spares a turn through the event loop on every message. The rest waits for room.
      size_t sent = 0;
      if constexpr (kPlainTcp<To>) sent = sendNow(tcpSocket(to), buf.get(), n);
      if (sent < n) {
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.get() + sent, n - sent), kTuple);
        if (wec) break;
      }
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  a.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  b.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace tunnel_detail

/// Joins `client` (whose lowest layer is a TCP socket) and the child after a 101 reply; the bytes
/// each side sent beyond the handshake (`cbuf`, `ubuf`) go first.
template <class Client>
boost::asio::awaitable<void> tunnelUpgraded(Client& client, boost::beast::flat_buffer& cbuf,
                                            boost::asio::ip::tcp::socket& child, boost::beast::flat_buffer& ubuf) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using tunnel_detail::kTuple;
  if (ubuf.size() > 0) {
    auto [ec, n] = co_await asio::async_write(client, ubuf.data(), kTuple);
    if (ec) co_return;
    ubuf.consume(ubuf.size());
  }
  if (cbuf.size() > 0) {
    auto [ec, n] = co_await asio::async_write(child, cbuf.data(), kTuple);
    if (ec) co_return;
    cbuf.consume(cbuf.size());
  }
  asio::ip::tcp::socket& cs = boost::beast::get_lowest_layer(client).socket();
  co_await (tunnel_detail::pump(client, child, cs, child) && tunnel_detail::pump(child, client, cs, child));
}

}  // namespace sentrel
