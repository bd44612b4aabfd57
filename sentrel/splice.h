// Moving a body of known length from one TCP socket to another inside the kernel: splice(2) from
// the source socket into a pipe and from the pipe into the destination socket, so that the bytes
// never pass through sentrel's memory. Used for plain HTTP (not TLS) between two sockets.
//
//   SpliceResult r = co_await spliceBody(from, to, bytes);
//
// The sockets must be in non-blocking mode (every socket Asio has waited on is); readiness is
// awaited through Asio, so other connections are served meanwhile.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace sentrel {

struct SpliceResult {
  boost::system::error_code read;   // the source failed or ended before `bytes`
  boost::system::error_code write;  // the destination went away
  /// Bytes that reached the destination.
  std::uint64_t moved = 0;
  /// No pipe could be made (descriptors exhausted): nothing was moved, the caller copies instead.
  bool noPipe = false;
};

/// Moves exactly `bytes` from `from` to `to` (fewer when either side fails). Bytes that left the
/// source always reach the destination unless the destination fails, as with a copy loop.
boost::asio::awaitable<SpliceResult> spliceBody(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                                                std::uint64_t bytes);

/// A body of at least this size is worth a pipe; smaller ones are copied.
inline constexpr std::uint64_t kSpliceMinimum = 128 * 1024;

}  // namespace sentrel
