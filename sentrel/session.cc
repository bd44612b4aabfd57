#include "sentrel/session.h"

#include <exception>
#include <vector>

#include <boost/asio/post.hpp>

#include "sentrel/connection_options.h"
#include "sentrel/h2_session.h"
#include "sentrel/relay.h"
#include "sentrel/timed_socket.h"
#include "sentrel/tls_stream.h"
#include "sentrel/upgrade_tunnel.h"

namespace sentrel {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using relay::kTuple;

namespace {

using StatePtr = std::shared_ptr<ServerState>;

// The largest buffer a head is read into: the header limit and a read's worth beyond it.
constexpr size_t kHeadBuffer = kHeaderLimit + 64 * 1024;

// Buffers for the child's replies, kept between exchanges: a reply's head is then read without an
// allocation of its own. One thread serves every connection; many exchanges may be in flight at
// once, each holding a buffer while it waits for its reply. A buffer starts with room for a usual
// reply head and a short body read in one piece; one that grew beyond a few of those is not kept,
// so idle memory stays small.
class SpareBuffers {
 public:
  beast::flat_buffer take() {
    if (free_.empty()) {
      beast::flat_buffer b(kHeadBuffer);
      b.reserve(kFirstReply);
      return b;
    }
    beast::flat_buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(beast::flat_buffer&& b) {
    if (free_.size() >= kKept || b.capacity() > kKeptCapacity) return;
    b.clear();
    free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kFirstReply = 2048;
  static constexpr size_t kKept = 32;
  static constexpr size_t kKeptCapacity = 4096;
  std::vector<beast::flat_buffer> free_;
};

thread_local SpareBuffers tSpareBuffers;

// A reply buffer for one exchange, given back when the exchange ends.
class ReplyBuffer {
 public:
  ReplyBuffer() : buf_(tSpareBuffers.take()) {}
  ~ReplyBuffer() { tSpareBuffers.give(std::move(buf_)); }
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;
  beast::flat_buffer& get() { return buf_; }

 private:
  beast::flat_buffer buf_;
};

// What a client connection's buffer starts with: room for a usual request head. A connection whose
// heads are larger grows it (readHead) and keeps the larger size, so that many idle connections
// hold little memory each.
constexpr size_t kFirstRead = 1024;

// Keeps a connection listed for the shutdown while its coroutine runs.
class ConnGuard {
 public:
  ConnGuard(StatePtr st, std::function<void()> close) : st_(std::move(st)) {
    it_ = st_->conns.insert(st_->conns.end(), ConnEntry{std::move(close)});
    st_->heapTrim.opened(st_->conns.size());
  }
  ~ConnGuard() {
    st_->conns.erase(it_);
    st_->heapTrim.closed(st_->conns.size());
  }
  ConnEntry& entry() { return *it_; }

 private:
  StatePtr st_;
  std::list<ConnEntry>::iterator it_;
};

// Counts a request in progress for the graceful shutdown.
class BusyGuard {
 public:
  BusyGuard(ServerState& st, ConnEntry& e) : st_(st), e_(e) {
    st_.busy++;
    e_.idle = false;
  }
  ~BusyGuard() {
    if (e_.upgraded) return;  // already counted out when the connection was upgraded
    e_.idle = true;
    st_.RequestDone();
  }

 private:
  ServerState& st_;
  ConnEntry& e_;
};

// Holds a place in the header budget while a head is being read. A head that is shed has its
// connection closed at once; its buffer goes when the coroutine ends. The read it waits in still
// owns the buffer until that read completes: on io_uring the kernel writes into it until the
// cancellation the close asked for has taken effect, so freeing it at the shed would let the
// kernel write into memory given to something else.
class BudgetClaim {
 public:
  BudgetClaim(HeaderBudget& b, ConnEntry& e) : b_(b), h_(b.open([&e] { e.close(); })) {}
  BudgetClaim(const BudgetClaim&) = delete;
  BudgetClaim& operator=(const BudgetClaim&) = delete;
  ~BudgetClaim() { b_.close(h_); }
  void grow(size_t bytes) { b_.grow(h_, bytes); }

 private:
  HeaderBudget& b_;
  HeaderBudget::Handle h_;
};

// Sets the connection's options and returns the client's address ("" when the connection has
// already ended): the peer's address is read once for both.
std::string prepareClient(tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  setConnectionOptions(s, ec ? asio::ip::address() : ep.address());
  if (ec) return "";
  return unmapped(ep.address()).to_string();
}

template <class Stream>
asio::awaitable<bool> writeBytes(Stream& s, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kTuple);
  co_return !ec;
}

// Writes one of our own replies; returns whether the connection may serve another request.
template <class Stream>
asio::awaitable<bool> writeReply(Stream& s, const Head& req, bool keepAlive, const Reply& r) {
  std::string bytes = serializeReply(r, keepAlive, req.verb == http::verb::head);
  bool ok = co_await writeBytes(s, bytes);
  co_return keepAlive && ok;
}

bool retryable(http::verb v) { return v == http::verb::get || v == http::verb::head || v == http::verb::options; }

// What the relay needs to know of a request that passed the gate. A plain function: what it uses
// to build the plan takes no room in the relaying coroutine's frame.
relay::ExchangePlan exchangePlan(const ServerState& st, const RequestHeadParser& p, const std::string& target,
                                 const std::string& clientIp, bool clientKeep) {
  const Head& req = p.head();
  const ForwardSpec spec{target, clientIp, st.childHost, relay::framingOf(p), p.content_length().value_or(0)};
  relay::ExchangePlan plan;
  plan.requestHead = forwardedRequestHead(req, spec);
  plan.requestFraming = spec.framing;
  plan.sendContinue = expectsContinue(req) && req.version >= 11;
  plan.headRequest = req.verb == http::verb::head;
  plan.upgrade = wantsUpgrade(req);
  plan.clientVersion = req.version;
  plan.clientKeep = clientKeep;
  return plan;
}

// The reverse proxy for one request that passed the gate (`path` as judged, for the log; `plan`
// from exchangePlan). Returns whether the client connection may serve another request.
template <class Stream>
asio::awaitable<bool> forward(ServerState& st, Stream& client, beast::flat_buffer& cbuf, RequestHeadParser& p,
                              ConnEntry& entry, std::string path, relay::ExchangePlan plan) {
  const Head& req = p.head();
  const bool clientKeep = plan.clientKeep;
  // A request is sent again only when it has no body, its method may be repeated, and the pooled
  // connection failed before any byte of a reply: the child never acted on the first copy twice.
  const bool mayRetry = retryable(req.verb) && plan.requestFraming == BodyFraming::kNone;

  auto proxyError = [&](const std::string& what) -> asio::awaitable<bool> {
    if (!st.closedAll) st.log.Error("proxy error", "path", path, "error", errors::New(what));
    const Reply r = childUnavailable("child temporarily unavailable");
    co_return co_await writeReply(client, req, clientKeep && plan.requestFraming == BodyFraming::kNone, r);
  };

  for (int attempt = 0;; attempt++) {
    beast::error_code cerr;
    // A pooled connection is taken without a coroutine of its own; only a new one is awaited.
    std::optional<ChildConnection> up = attempt == 0 ? st.pool.takeIdle() : std::nullopt;
    if (!up) up = co_await st.pool.acquire(cerr, attempt > 0);
    if (!up) {
      std::string what = "dial tcp " + st.childHost + ": connect: " + relay::errorText(cerr);
      co_return co_await proxyError(what);
    }
    ReplyBuffer reply;
    beast::flat_buffer& ubuf = reply.get();
    auto x = co_await relay::relayExchange(client, cbuf, p, up->socket, ubuf, plan);
    using Outcome = relay::ExchangeResult::Outcome;
    switch (x.outcome) {
      case Outcome::kNoReply:
        if (up->reused && mayRetry && attempt == 0) continue;
        co_return co_await proxyError(x.error);
      case Outcome::kBadReply: co_return co_await proxyError(x.error);
      case Outcome::kBadRequestBody: {
        // The child has seen part of a request only; it loses the connection, the client learns why.
        st.log.Warn("malformed request body", "path", path, "error", errors::New(x.error));
        const Reply r{400, "400 Bad Request", {}, false};
        co_return co_await writeReply(client, req, false, r);
      }
      case Outcome::kClientGone:
        // The client went away before the reply was through: its own doing, not a fault of the
        // proxy or the child, so not worth more than a debugging line.
        if (!st.closedAll && !entry.givenUp) st.log.Debug("client went away", "path", path, "error", errors::New(x.error));
        co_return false;
      case Outcome::kReplyBroken: co_return false;
      case Outcome::kUpgraded:
        // An upgraded connection is no longer a request in progress: the graceful shutdown does
        // not wait for it.
        entry.upgraded = true;
        st.RequestDone();
        co_await tunnelUpgraded(client, cbuf, up->socket, ubuf);
        co_return false;
      case Outcome::kDone:
        if (x.childReusable) st.pool.release(std::move(up->socket));
        co_return x.keepClient && !st.shuttingDown;
    }
    co_return false;
  }
}

// Writes sentrel's own answer to a request that is not relayed.
template <class Stream>
asio::awaitable<bool> answer(ServerState& st, Stream& s, const Head& req, Decision d, bool replyKeep) {
  if (d.kind == Decision::Kind::kTeardown) {
    st.log.Info("host-triggered teardown requested");
    bool k = co_await writeReply(s, req, replyKeep, d.reply);
    // The reply is on the wire; the shutdown starts in a task of its own.
    std::function<void()> stopFn = st.stop;
    asio::post(s.get_executor(), std::move(stopFn));
    co_return k;
  }
  co_return co_await writeReply(s, req, replyKeep, d.reply);
}

// Judges one request; the task it returns answers or relays it and says whether the connection may
// serve another. It is no coroutine itself, so that while a request waits for the child only the
// relay's frames are held, not one more for the judgement.
template <class Stream>
asio::awaitable<bool> handle(ServerState& st, Stream& s, beast::flat_buffer& buf, RequestHeadParser& p,
                             ConnEntry& entry, const std::string& clientIp) {
  const Head& req = p.head();
  const bool keep = p.keep_alive() && !st.shuttingDown;
  Decision d = decide(req, st.gate, st.status->Failed());
  logDecision(st, req, d);
  if (d.kind == Decision::Kind::kForward)
    return forward(st, s, buf, p, entry, std::move(d.route.path), exchangePlan(st, p, d.route.forwardTarget, clientIp, keep));
  // A reply of our own leaves an unread body unread: the connection then ends.
  const bool replyKeep = keep && !d.close && p.is_done();
  return answer(st, s, req, std::move(d), replyKeep);
}

// Reads one request head under the header deadline and the common budget.
template <class Stream>
asio::awaitable<beast::error_code> readRequestHead(ServerState& st, Stream& s, beast::flat_buffer& buf,
                                                   RequestHeadParser& p, ConnEntry& entry) {
  beast::get_lowest_layer(s).expires_after(st.opts.timings.headerTimeout);
  BudgetClaim claim(st.headers, entry);
  claim.grow(buf.capacity());
  const std::function<void(size_t)> onGrow = [&claim](size_t bytes) { claim.grow(bytes); };
  beast::error_code ec = co_await relay::readHead(s, buf, p, &onGrow);
  co_return ec;
}

// Serves the requests of one connection in turn until it closes, idles out, or the server stops.
template <class Stream>
asio::awaitable<void> serveRequests(StatePtr st, Stream& s, ConnEntry& entry, const std::string& clientIp) {
  beast::flat_buffer buf(kHeadBuffer);
  buf.reserve(kFirstRead);
  for (bool first = true;; first = false) {
    if (st->shuttingDown) co_return;
    if (!first && buf.size() == 0) {
      // Waiting for the next request on a kept-alive connection.
      beast::get_lowest_layer(s).expires_after(st->opts.timings.idleTimeout);
      auto [ec, n] = co_await s.async_read_some(buf.prepare(std::max(buf.capacity(), kFirstRead)), kTuple);
      if (ec) co_return;
      buf.commit(n);
    }
    RequestHeadParser p;
    beast::error_code ec = co_await readRequestHead(*st, s, buf, p, entry);
    if (ec) {
      if (ec == http::error::header_limit) {
        const std::string bytes = serializeReply(Reply{431, "431 Request Header Fields Too Large", {}, false}, false, false);
        co_await writeBytes(s, bytes);
      } else if (relay::isParseError(ec) && ec != http::error::header_limit) {
        const std::string bytes = serializeReply(Reply{400, "400 Bad Request", {}, false}, false, false);
        co_await writeBytes(s, bytes);
      }
      co_return;
    }
    // Bodies have no time limit, and a large head's buffer is not kept for them.
    beast::get_lowest_layer(s).expires_never();
    if (buf.capacity() > 64 * 1024 && buf.size() < 16 * 1024) buf.shrink_to_fit();
    bool keep;
    {
      BusyGuard busy(*st, entry);
      keep = co_await handle(*st, s, buf, p, entry, clientIp);
    }
    if (!keep) co_return;
    // An idle connection keeps no large buffer from an upload.
    if (buf.size() == 0 && buf.capacity() > 16 * 1024) buf.shrink_to_fit();
  }
}

// Runs `task`, logging whatever escapes it instead of letting it end the process.
asio::awaitable<void> contained(ServerState& st, asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    st.log.Error("connection failed", "error", errors::New(e.what()));
  }
}

asio::awaitable<void> handshakeAndServe(StatePtr st, TlsStream& s, ConnEntry& entry, const std::string& clientIp) {
  s.next_layer().expires_after(st->opts.timings.headerTimeout);
  auto [ec, ignored] = co_await s.async_handshake(kTuple);
  if (ec) co_return;
  if (s.alpn() == "h2") co_await serveH2(st, s, entry, clientIp);
  else co_await serveRequests(st, s, entry, clientIp);
}

}  // namespace

void logDecision(ServerState& st, const Head& req, const Decision& d) {
  if (d.route.kind == Route::Kind::kProxy) st.log.Info("request", "method", req.method, "path", d.route.logPath);
  if (d.note == Decision::Note::kUnauthorized)
    st.log.Warn("unauthorized request", "method", req.method, "path", d.route.logPath);
  if (d.note == Decision::Note::kNotAllowed)
    st.log.Warn("path not in allow-list", "method", req.method, "path", d.route.logPath);
}

asio::awaitable<void> servePlain(StatePtr st, tcp::socket sock) {
  std::string ip = prepareClient(sock);
  TimedSocket s(std::move(sock));
  ConnGuard guard(st, [&s] {
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.socket().close(ec);
  });
  guard.entry().fd = s.socket().native_handle();
  auto task = serveRequests(st, s, guard.entry(), ip);
  co_await contained(*st, std::move(task));
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> serveTls(StatePtr st, tcp::socket sock) {
  std::string ip = prepareClient(sock);
  TlsStream s(std::move(sock), st->tls->native_handle());
  auto& lowest = s.next_layer().socket();
  ConnGuard guard(st, [&lowest] {
    beast::error_code ec;
    lowest.shutdown(tcp::socket::shutdown_both, ec);
    lowest.close(ec);
  });
  guard.entry().fd = lowest.native_handle();
  auto task = handshakeAndServe(st, s, guard.entry(), ip);
  co_await contained(*st, std::move(task));
  beast::error_code ignored;
  lowest.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace sentrel
