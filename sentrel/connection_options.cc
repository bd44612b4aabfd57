/*
 * Sets the per-connection TCP options, choosing by the peer's address, which is first brought to
 * plain IPv4 where it was mapped into IPv6.
 */
#include "sentrel/connection_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string_view>

namespace sentrel {

namespace asio = boost::asio;

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool isLoopback(const asio::ip::address& a) { return unmapped(a).is_loopback(); }

void setConnectionOptions(asio::ip::tcp::socket& s, const asio::ip::address& peer) {
  // Passing ec keeps a refused option from throwing; the result is not read.
  boost::system::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!isLoopback(peer)) return;
  static constexpr std::string_view kReno = "reno";
  (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kReno.data(), kReno.size());
}

}  // namespace sentrel
