// What the listener and every session share: the options, the child-connection pool, the header
// budget, and the list of open client connections that the shutdown walks.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "sentrel/gate.h"
#include "sentrel/header_budget.h"
#include "sentrel/heap_trim.h"
#include "sentrel/pool.h"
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
  /// With a certificate the server speaks TLS 1.2 or newer and offers h2, then http/1.1, in ALPN.
  std::optional<SessionCert> cert;
  Timings timings;
  /// What all unfinished request heads may hold together.
  size_t headerBudget = HeaderBudget::kDefaultLimit;
  /// Idle connections the child pool keeps; unset, idleLimit of this process's descriptor limit.
  std::optional<size_t> poolIdle;
};

/// One open client connection, as the shutdown sees it.
struct ConnEntry {
  std::function<void()> close;
  bool idle = true;
  bool upgraded = false;
  /// Set on an HTTP/2 connection: tells the client that no new stream will be served, so that the
  /// open ones finish and the connection ends.
  std::function<void()> goAway;
  /// The client's socket, for a look at how far it has read (client_progress.h).
  int fd = -1;
  /// The shutdown gave up on its request: what fails on it from then on is that close.
  bool givenUp = false;
};

struct ServerState {
  ServerState(asio::ip::tcp::acceptor a, ServerOptions o, slogger::Logger l, std::shared_ptr<childStatus> s,
              std::function<void()> st)
      : acceptor(std::move(a)),
        opts(std::move(o)),
        log(std::move(l)),
        status(std::move(s)),
        stop(std::move(st)),
        childHost("127.0.0.1:" + std::to_string(opts.childPort)),
        gate{opts.token, opts.patterns},
        pool(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(opts.childPort)),
             opts.poolIdle),
        headers(opts.headerBudget) {}

  asio::ip::tcp::acceptor acceptor;
  ServerOptions opts;
  slogger::Logger log;
  std::shared_ptr<childStatus> status;
  std::function<void()> stop;
  std::string childHost;
  GateConfig gate;
  ChildPool pool;
  HeaderBudget headers;
  std::unique_ptr<asio::ssl::context> tls;

  std::list<ConnEntry> conns;
  HeapTrim heapTrim;
  int busy = 0;
  bool shuttingDown = false;
  /// The shutdown's grace is over and every connection was closed by sentrel itself: what fails on
  /// them from then on is that close, not a fault to report.
  bool closedAll = false;
  std::unique_ptr<Event> drained;

  void RequestDone() {
    busy--;
    if (shuttingDown && busy == 0 && drained) drained->Set();
  }
};

}  // namespace sentrel
