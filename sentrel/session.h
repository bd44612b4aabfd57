// A session: one client connection (plain or TLS) served request after request. It reads each
// request head within the header limit, the header deadline and the common header budget, has it
// judged (decide), answers it or relays it to the child, and joins upgraded connections. No
// exception leaves a session: one bad connection never ends the process.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sentrel/server_state.h"

namespace sentrel {

asio::awaitable<void> servePlain(std::shared_ptr<ServerState> st, asio::ip::tcp::socket sock);
asio::awaitable<void> serveTls(std::shared_ptr<ServerState> st, asio::ip::tcp::socket sock);

}  // namespace sentrel
