#include "sentrel/run.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.h"
#include "sentrel/cli.h"
#include "sentrel/liveness/liveness.h"
#include "sentrel/listener.h"
#include "sentrel/open_files.h"
#include "sentrel/pool.h"
#include "sentrel/shutdown.h"
#include "sentrel/ssl.h"
#include "sentrel/supervise.h"
#include "slogger/batch_sink.h"
#include "slogger/slogger.h"

namespace sentrel {
namespace {

using tcp = asio::ip::tcp;

// The banner and the parser's diagnostics: a closed stream leaves nobody to tell, so its failure is
// not reported.
void writeAll(int fd, std::string_view s) { (void)base::WriteAll(fd, s, fd == 1 ? "standard output" : "standard error"); }

// Listens on every local address (IPv6 with IPv4 mapped, or IPv4 alone where IPv6 is missing).
errors::Result<tcp::acceptor> listenAll(asio::io_context& ioc, int port) {
  auto attempt = [&](tcp protocol) -> errors::Result<tcp::acceptor> {
    tcp::acceptor acc(ioc);
    boost::system::error_code ec;
    std::string_view step = "socket";
    if (acc.open(protocol, ec); !ec) {
      if (protocol == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
      acc.set_option(tcp::acceptor::reuse_address(true), ec);
      step = "bind";
      auto addr = protocol == tcp::v6() ? asio::ip::address(asio::ip::address_v6::any())
                                        : asio::ip::address(asio::ip::address_v4::any());
      if (acc.bind(tcp::endpoint(addr, static_cast<unsigned short>(port)), ec); !ec) {
        step = "listen";
        acc.listen(asio::socket_base::max_listen_connections, ec);
      }
    }
    if (ec)
      return errors::Fail(errors::New("listen tcp :{}: {}: {}", port, step, errors::ErrnoText(ec.value())).WithErrno(ec.value()));
    return acc;
  };
  auto v6 = attempt(tcp::v6());
  if (v6 || !(errors::HasErrno(v6.error(), EAFNOSUPPORT) || errors::HasErrno(v6.error(), EADDRNOTAVAIL))) return v6;
  return attempt(tcp::v4());
}

// The loop stops right after the shutdown has closed every connection. On io_uring, an operation that
// was in the kernel when its socket closed stays queued until the kernel confirms its cancellation,
// and the io_context's destruction cannot reach it then: it would destroy the coroutine waiting on it
// after the socket services that coroutine's sockets need. So the loop runs once more, without the
// signal wait, until every such operation has come back (at once, in practice) or for two seconds at
// most.
void drainClosedOperations(asio::io_context& ioc, asio::signal_set& signals) {
  boost::system::error_code ec;
  signals.cancel(ec);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(2));
}

}  // namespace

const char* listenProtocol(bool tls) { return tls ? "https" : "http"; }

int run(const std::vector<std::string>& args, int outFd, int errFd, const Timings& timings) {
  // Lines go out one write each until the loop runs; while it runs, batched per turn (see below).
  auto logSink = std::make_shared<slogger::BatchSink>(errFd);
  auto log = slogger::New(logSink, slogger::kInfo, "sentrel");

  config cfg;
  if (auto st = parseArgs(args, [errFd](std::string_view s) { writeAll(errFd, s); }, cfg); !st) {
    log.Error("invalid arguments", "error", st.error());
    return 2;
  }
  if (auto st = resolveChildPort(cfg, freeLoopbackPort); !st) {
    log.Error("could not resolve the child port", "error", st.error());
    return 1;
  }
  const OpenFileLimit files = raiseOpenFileLimit();
  if (files.now != files.inherited) cfg.childOpenFiles = files.inherited;
  auto cert = loadSessionSslCertificate(processGetenv());
  if (!cert) {
    log.Error("could not load the session-ssl certificate", "error", cert.error());
    return 1;
  }
  const bool tls = cert->has_value();
  log.Info("sentrel starting", "listen-port", cfg.listenPort, "child-port", cfg.childPort, "child", cfg.childArgs[0],
           "session-ssl", tls);
  if (cfg.token.empty()) log.Warn("authentication disabled (--insecure): proxy is open and teardown endpoint disabled");
  if (!cfg.allowedPaths.empty()) log.Info("path allow-list active", "patterns", cfg.allowedPaths);
  else log.Warn("no --allow-path given: all request paths are forwarded");
  if (cfg.livenessURL.empty()) log.Info("no --liveness-url given: liveness self-check disabled");

  // Declared first so that it goes last: the coroutines it destroys own what they use.
  asio::io_context ioc(1);
  auto acceptor = listenAll(ioc, static_cast<int>(cfg.listenPort));
  if (!acceptor) {
    log.Error("failed to bind listen port", "port", cfg.listenPort, "error", acceptor.error());
    return 1;
  }
  const int bound = acceptor->local_endpoint().port();

  auto status = std::make_shared<childStatus>();
  auto shutdown = std::make_shared<ShutdownContext>(ioc.get_executor());
  auto stop = [shutdown] { shutdown->Stop(); };
  ServerOptions opts{static_cast<int>(cfg.childPort), cfg.token, cfg.allowedPaths, std::move(*cert), timings};
  // Each idle pooled connection holds one of the child's descriptors too: the bound follows the
  // child's limit, which is the one sentrel was given.
  opts.poolIdle = idleLimit(files.inherited);
  auto server = std::make_shared<Listener>(std::move(*acceptor), std::move(opts), log, status, stop);
  if (auto st = server->Init(); !st) {
    log.Error("could not load the session-ssl certificate", "error", st.error());
    return 1;
  }

  writeAll(outFd, formatBanner(bound, tls));
  log.Info("listening", "port", bound, "child-port", cfg.childPort, "protocol", listenProtocol(tls));

  // The shutdown context ends on the first SIGINT or SIGTERM; the signal-release task then gives
  // the signals back their default action, so a second one ends the process at once. From then on
  // log lines go out as they are written, so that such an end loses none of them.
  auto signals = std::make_shared<asio::signal_set>(ioc, SIGINT, SIGTERM);
  signals->async_wait([shutdown](const boost::system::error_code& ec, int) {
    if (!ec) shutdown->Stop();
  });
  asio::co_spawn(ioc, [](std::shared_ptr<ShutdownContext> sd, std::shared_ptr<asio::signal_set> sigs,
                         std::shared_ptr<slogger::BatchSink> sink) -> asio::awaitable<void> {
    co_await sd->Wait();
    sink->StopBatching();
    boost::system::error_code ec;
    sigs->clear(ec);
  }(shutdown, signals, logSink), asio::detached);

  server->Start();

  auto supervisorDone = std::make_shared<Event>(ioc.get_executor());
  asio::co_spawn(ioc, [](std::shared_ptr<ShutdownContext> sd, slogger::Logger lg, int out, int err,
                         std::shared_ptr<childStatus> cs, config c, Timings t,
                         std::shared_ptr<Event> done) -> asio::awaitable<void> {
    co_await superviseLoop(*sd, lg, out, err, *cs, std::move(c), t);
    done->Set();
  }(shutdown, log, outFd, errFd, status, cfg, timings, supervisorDone), asio::detached);

  // The liveness task blocks on the network between long waits, so it runs on a thread of its own
  // (started only when a URL asks for it, which keeps the HTTP client off the start-up path). Its
  // shutdown request is posted to the io_context; the end of the shutdown context stops its waits
  // and any poll in flight.
  std::jthread liveness;
  if (!cfg.livenessURL.empty()) {
    livenessConfig lc{cfg.livenessURL, cfg.livenessID, cfg.livenessIntervalMinutes, cfg.livenessVerifySSL};
    livenessSleep sleepFn = timings.livenessSleep ? timings.livenessSleep : livenessSleep(realLivenessSleep);
    auto requestShutdown = [&ioc, shutdown] { asio::post(ioc, [shutdown] { shutdown->Stop(); }); };
    liveness = std::jthread([log, lc, sleepFn, requestShutdown](std::stop_token st) {
      auto getenv = processGetenv();
      runLivenessLoop(st, log, getenv, sleepFn, requestShutdown, lc);
    });
    asio::co_spawn(ioc, [](std::shared_ptr<ShutdownContext> sd, std::stop_source src) -> asio::awaitable<void> {
      co_await sd->Wait();
      src.request_stop();
    }(shutdown, liveness.get_stop_source()), asio::detached);
  }

  asio::co_spawn(ioc, [](std::shared_ptr<ShutdownContext> sd, std::shared_ptr<Listener> srv, std::shared_ptr<Event> done,
                         Timings t, asio::io_context& io) -> asio::awaitable<void> {
    co_await sd->Wait();
    co_await srv->Shutdown(t.shutdownTimeout, *done);
    co_await done->Wait();
    sd->Stop();
    srv->CloseAll();
    io.stop();
  }(shutdown, server, supervisorDone, timings, ioc), asio::detached);

  // While the loop runs, the lines its handlers log are held and go out together once it has run
  // what was ready: the first line of a turn posts the flush, which the scheduler runs after the
  // handlers already queued and the completions of one poll of the reactor, and before it waits
  // again. Lines of other threads (the liveness task) write what is held, then themselves. The
  // sink outlives `ioc`, whose destruction drops a flush it never ran; StopBatching writes what that
  // flush would have written, on every way out of the loop.
  logSink->StartBatching([&ioc, sink = logSink.get()] { asio::post(ioc, [sink] { (void)sink->Flush(); }); });
  try {
    ioc.run();
  } catch (...) {
    logSink->StopBatching();
    throw;
  }
  drainClosedOperations(ioc, *signals);
  logSink->StopBatching();
  if (liveness.joinable()) {
    liveness.request_stop();
    liveness.join();
  }
  return 0;
}

}  // namespace sentrel
