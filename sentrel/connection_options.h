// The options sentrel sets on every TCP connection it relays on: the clients' and the child's.
//
//   setConnectionOptions(accepted, peer);   // once, before the first read or write
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace sentrel {

/// Sends every write at once: sentrel writes whole heads, bodies and frames, never a byte at a time.
/// When `peer` (the address at the other end, which the caller already knows) is on this host (the child always; clients that come through a
/// front end on the host), also selects Reno congestion control. The loopback has no congestion
/// to control, and Reno costs the least per acknowledgement; a default such as BBR samples the
/// bandwidth and paces each send for nothing there. An option the kernel refuses stays at the
/// system's default.
void setConnectionOptions(boost::asio::ip::tcp::socket& s, const boost::asio::ip::address& peer);

/// An IPv4 address mapped into IPv6 (how a dual-stack listener sees IPv4 peers) as the IPv4 address
/// it is; any other address as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& a);

/// 127.0.0.0/8 and ::1, mapped or not.
bool isLoopback(const boost::asio::ip::address& a);

}  // namespace sentrel
