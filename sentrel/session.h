// A session: one client connection (plain or TLS) served request after request. It reads each
// request head within the header limit, the header deadline and the common header budget, has it
// judged (decide), answers it or relays it to the child, and joins upgraded connections. A TLS
// connection that chose HTTP/2 in ALPN is served by serveH2 (h2_session.h) instead. No
// exception leaves a session: one bad connection never ends the process.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sentrel/server_state.h"

namespace sentrel {

/// The log lines of a judged request: "request" for what was routed to the gate, and the gate's
/// warnings. Both protocols log alike.
void logDecision(ServerState& st, const Head& req, const Decision& d);

asio::awaitable<void> servePlain(std::shared_ptr<ServerState> st, asio::ip::tcp::socket sock);
asio::awaitable<void> serveTls(std::shared_ptr<ServerState> st, asio::ip::tcp::socket sock);

}  // namespace sentrel
