// The browser-facing server: the listener accepts connections and hands each to a session (plain
// HTTP or TLS); it also owns what the sessions share and ends them at shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/error.h"
#include "sentrel/server_state.h"
#include "sentrel/shutdown.h"

namespace sentrel {

class Listener {
 public:
  /// `stop` ends the shutdown context; the teardown endpoint calls it.
  Listener(asio::ip::tcp::acceptor acceptor, ServerOptions options, slogger::Logger log,
           std::shared_ptr<childStatus> status, std::function<void()> stop);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Checks the TLS settings; an error here means the certificate cannot be served.
  errors::Status Init();

  /// Starts accepting connections (the serving task).
  void Start();

  /// Stops accepting, closes idle connections and waits for requests in progress, at most
  /// `deadline`. Upgraded connections are not waited for. Once `childGone` is set, a request whose
  /// client has stopped reading is given up: nothing can finish it any more.
  asio::awaitable<void> Shutdown(std::chrono::milliseconds deadline, Event& childGone);

  /// Closes every connection still open, upgraded ones included, so that nothing is left running.
  void CloseAll();

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace sentrel
