// The browser-facing server: the router (path cleaning, the teardown endpoint), the gate (token,
// allow-list, the failed child) and the reverse proxy to the child on 127.0.0.1, over plain HTTP
// or TLS. Bodies are streamed in both directions, upgraded connections (WebSocket) are joined byte
// for byte, and connections to the child are kept alive and reused.
//
// The Beast machinery stays in proxy.cc; this header only needs Asio's acceptor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/error.h"
#include "sentrel/shutdown.h"
#include "sentrel/ssl.h"
#include "sentrel/supervise.h"
#include "sentrel/timings.h"
#include "slogger/slogger.h"

namespace sentrel {

struct ServerOptions {
  int childPort = 0;
  /// Empty: authentication off (everything forwarded, teardown answers 404).
  std::string token;
  std::vector<std::string> patterns;
  /// With a certificate the server speaks TLS 1.2 or newer and offers only http/1.1 in ALPN.
  std::optional<SessionCert> cert;
  Timings timings;
};

class Server {
 public:
  /// `stop` ends the shutdown context; the teardown endpoint calls it.
  Server(asio::ip::tcp::acceptor acceptor, ServerOptions options, slogger::Logger log,
         std::shared_ptr<childStatus> status, std::function<void()> stop);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Checks the TLS settings; an error here means the certificate cannot be served.
  errors::Status Init();

  /// Starts accepting connections (the serving task).
  void Start();

  /// Stops accepting, closes idle connections and waits for requests in progress, at most
  /// `deadline`. Upgraded connections are not waited for.
  asio::awaitable<void> Shutdown(std::chrono::milliseconds deadline);

  /// Closes every connection still open, upgraded ones included, so that nothing is left running.
  void CloseAll();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sentrel
