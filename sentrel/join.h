// The upgrade join: after a 101 reply the client and the child are joined byte for byte (WebSocket
// and the like) until either side ends.
#pragma once

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace sentrel {

namespace join_detail {

namespace asio = boost::asio;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copies bytes from `from` to `to` until either side ends, then shuts both sockets down so that the
// other direction ends too.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, asio::ip::tcp::socket& a, asio::ip::tcp::socket& b) {
  constexpr size_t kSize = 16 * 1024;
  std::unique_ptr<char[]> buf(new char[kSize]);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kSize), kTuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.get(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  a.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  b.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace join_detail

/// Joins `client` (whose lowest layer is a TCP socket) and the child after a 101 reply; the bytes
/// each side sent beyond the handshake (`cbuf`, `ubuf`) go first.
template <class Client>
boost::asio::awaitable<void> joinUpgraded(Client& client, boost::beast::flat_buffer& cbuf,
                                          boost::asio::ip::tcp::socket& child, boost::beast::flat_buffer& ubuf) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using join_detail::kTuple;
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
  co_await (join_detail::pump(client, child, cs, child) && join_detail::pump(child, client, cs, child));
}

}  // namespace sentrel
