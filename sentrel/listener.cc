#include "sentrel/listener.h"

#include <cstring>
#include <string_view>
#include <map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/ssl.h>

#include "sentrel/client_progress.h"
#include "sentrel/relay.h"
#include "sentrel/session.h"

namespace sentrel {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using relay::kTuple;

namespace {

// Errors that say the listening socket can accept nothing any more.
bool listenerBroken(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket || ec == asio::error::invalid_argument ||
         ec == asio::error::operation_not_supported;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ServerState> st) {
  auto ex = co_await asio::this_coro::executor;
  bool failing = false;  // said once for each run of failed accepts
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
    if (!ec) failing = false;
    if (st->shuttingDown || ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
    if (ec) {
      // Only an error of the listening socket itself ends the server. Anything else (out of
      // descriptors or memory, a connection that ended in the queue, an error that belongs to
      // something else) may pass: wait a moment and accept again.
      if (listenerBroken(ec)) {
        st->log.Error("proxy server stopped", "error", errors::New(relay::errorText(ec)));
        co_return;
      }
      if (!failing) st->log.Warn("accepting a connection failed; trying again", "error", errors::New(relay::errorText(ec)));
      failing = true;
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    if (st->tls) asio::co_spawn(ex, serveTls(st, std::move(sock)), asio::detached);
    else asio::co_spawn(ex, servePlain(st, std::move(sock)), asio::detached);
  }
}

// The protocol named `name` among the client's offers, or nullptr.
const unsigned char* offered(const unsigned char* in, unsigned int inlen, std::string_view name) {
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == name.size() && std::memcmp(in + i + 1, name.data(), len) == 0) return in + i + 1;
    i += 1 + len;
  }
  return nullptr;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // HTTP/2 first, whatever order the client offers them in; a client that offers neither gets no
  // protocol named, and HTTP/1.1.
  for (std::string_view name : {std::string_view("h2"), std::string_view("http/1.1")}) {
    if (const unsigned char* p = offered(in, inlen, name)) {
      *out = p;
      *outlen = static_cast<unsigned char>(name.size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Once the child has exited, nothing more comes from it: a request still in progress waits only for
// its client to take what is left of the reply (and for the end the child's exit gave it). A client
// that takes none of the bytes waiting for it from one look to the next (`stall` apart) is not
// going to: its request can no longer finish, and is given up rather than holding the shutdown to
// its deadline. Replies that still flow go on within the grace. Runs until cancelled.
asio::awaitable<void> giveUpStalled(std::shared_ptr<ServerState> st, Event& childGone, std::chrono::milliseconds stall) {
  co_await childGone.Wait();
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  auto ex = co_await asio::this_coro::executor;
  std::map<const ConnEntry*, ClientProgress> before;
  for (;;) {
    std::map<const ConnEntry*, ClientProgress> now;
    std::vector<ConnEntry*> stalled;
    for (auto& c : st->conns) {
      if (c.idle || c.upgraded || c.givenUp) continue;
      const ClientProgress p = clientProgress(c.fd);
      if (auto it = before.find(&c); it != before.end() && stalledSince(it->second, p)) stalled.push_back(&c);
      else now[&c] = p;
    }
    if (!stalled.empty()) {
      st->log.Info("giving up requests whose client stopped reading after the child exited", "count",
                   static_cast<int64_t>(stalled.size()));
      // Closing may end a connection's coroutine, and its entry, at once: mark them all first.
      std::vector<std::function<void()>> closes;
      for (ConnEntry* c : stalled) {
        c->givenUp = true;
        closes.push_back(c->close);
      }
      for (auto& close : closes) close();
    }
    before = std::move(now);
    asio::steady_timer t(ex, stall);
    auto [ec] = co_await t.async_wait(kTuple);
    if (ec) co_return;
  }
}

}  // namespace

Listener::Listener(tcp::acceptor acceptor, ServerOptions options, slogger::Logger log,
                   std::shared_ptr<childStatus> status, std::function<void()> stop)
    : state_(std::make_shared<ServerState>(std::move(acceptor), std::move(options), std::move(log), std::move(status),
                                           std::move(stop))) {}

errors::Status Listener::Init() {
  if (!state_->opts.cert) return errors::Ok();
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    const auto& cert = *state_->opts.cert;
    ctx->use_certificate_chain(asio::buffer(cert.chainPem));
    ctx->use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), selectAlpn, nullptr);
    state_->tls = std::move(ctx);
  } catch (const boost::system::system_error& e) {
    return errors::Failf("setting up TLS: {}", e.code().message());
  }
  return errors::Ok();
}

void Listener::Start() { asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), asio::detached); }

asio::awaitable<void> Listener::Shutdown(std::chrono::milliseconds deadline, Event& childGone) {
  auto st = state_;
  st->shuttingDown = true;
  boost::system::error_code ec;
  st->acceptor.close(ec);
  st->pool.close();
  // Closing an idle connection may end its coroutine at once; take the list first.
  std::vector<std::function<void()>> idle;
  for (auto& c : st->conns)
    if (c.idle) idle.push_back(c.close);
  for (auto& close : idle) close();
  // A busy HTTP/2 connection is told to take no new streams; its open ones finish within the grace.
  std::vector<std::function<void()>> goAway;
  for (auto& c : st->conns)
    if (!c.idle && c.goAway) goAway.push_back(c.goAway);
  for (auto& g : goAway) g();
  if (st->busy == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  st->drained = std::make_unique<Event>(ex);
  asio::steady_timer timer(ex, deadline);
  co_await (st->drained->Wait() || timer.async_wait(kTuple) || giveUpStalled(st, childGone, st->opts.timings.stalledClient));
}

void Listener::CloseAll() {
  auto st = state_;
  st->shuttingDown = true;
  st->closedAll = true;
  boost::system::error_code ec;
  st->acceptor.close(ec);
  st->pool.close();
  std::vector<std::function<void()>> all;
  for (auto& c : st->conns) all.push_back(c.close);
  for (auto& close : all) close();
}

}  // namespace sentrel
