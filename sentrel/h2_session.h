// HTTP/2 on the TLS port: one client connection (ALPN "h2") whose streams each become one HTTP/1.1
// exchange with the child, judged by the same router and gate as an HTTP/1.1 request.
//
// libnghttp2 does the framing, HPACK, flow control and stream states; this file moves bytes between
// it and the connection (one read loop, one write loop) and runs one task per request stream. A
// stream's request body goes to the child as it arrives, and the client's window is opened only as
// the child takes the bytes; a stream's reply is read from the child only while little of it waits
// to be sent, so a client that stops reading one stream stops that stream alone. A stream the client
// resets, or a connection that ends, closes the child connections of its exchanges.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sentrel/server_state.h"
#include "sentrel/timed_socket.h"
#include "sentrel/tls_stream.h"

namespace sentrel {

/// At most this many streams of one connection are open at once.
inline constexpr unsigned kH2MaxStreams = 250;

/// Serves one HTTP/2 connection, from the client's connection preface on, until it ends. The plain
/// form serves the fuzz target; the plain port itself speaks HTTP/1.1 only.
asio::awaitable<void> serveH2(std::shared_ptr<ServerState> st, TlsStream& s, ConnEntry& entry,
                              const std::string& clientIp);
asio::awaitable<void> serveH2(std::shared_ptr<ServerState> st, TimedSocket& s, ConnEntry& entry,
                              const std::string& clientIp);

}  // namespace sentrel
