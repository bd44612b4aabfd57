#include "sentrel/proxy.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "sentrel/auth.h"

namespace sentrel {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Browsers of IDE sessions send large cookies.
constexpr std::uint32_t kHeaderLimit = 1 << 20;
// A piece of a streamed body: large enough for full-speed transfers, allocated only while a body
// is being relayed.
constexpr size_t kRelayBuffer = 64 * 1024;
// Idle connections to the child kept for reuse.
constexpr size_t kMaxIdleUpstream = 128;

using Request = http::request<http::buffer_body>;
using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

}  // namespace

// One open client connection, as the shutdown sees it.
struct ConnEntry {
  std::function<void()> close;
  bool idle = true;
  bool upgraded = false;
};

struct Server::State {
  State(tcp::acceptor a, ServerOptions o, slogger::Logger l, std::shared_ptr<childStatus> s, std::function<void()> st)
      : acceptor(std::move(a)),
        opts(std::move(o)),
        log(std::move(l)),
        status(std::move(s)),
        stop(std::move(st)),
        target(asio::ip::address_v4::loopback(), static_cast<unsigned short>(opts.childPort)),
        targetHost("127.0.0.1:" + std::to_string(opts.childPort)) {}

  tcp::acceptor acceptor;
  ServerOptions opts;
  slogger::Logger log;
  std::shared_ptr<childStatus> status;
  std::function<void()> stop;
  tcp::endpoint target;
  std::string targetHost;
  std::unique_ptr<ssl::context> tls;

  std::vector<tcp::socket> idleUpstream;
  std::list<ConnEntry> conns;
  int busy = 0;
  bool shuttingDown = false;
  std::unique_ptr<Event> drained;

  void RequestDone() {
    busy--;
    if (shuttingDown && busy == 0 && drained) drained->Set();
  }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

// Keeps a connection listed for the shutdown while its coroutine runs.
class ConnGuard {
 public:
  ConnGuard(StatePtr st, std::function<void()> close) : st_(std::move(st)) {
    it_ = st_->conns.insert(st_->conns.end(), ConnEntry{std::move(close)});
  }
  ~ConnGuard() { st_->conns.erase(it_); }
  ConnEntry& entry() { return *it_; }

 private:
  StatePtr st_;
  std::list<ConnEntry>::iterator it_;
};

// Counts a request in progress for the graceful shutdown.
class BusyGuard {
 public:
  BusyGuard(Server::State& st, ConnEntry& e) : st_(st), e_(e) {
    st_.busy++;
    e_.idle = false;
  }
  ~BusyGuard() {
    if (e_.upgraded) return;  // already counted out when the connection was upgraded
    e_.idle = true;
    st_.RequestDone();
  }

 private:
  Server::State& st_;
  ConnEntry& e_;
};

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// System errors read as Unix tools write them ("connection refused"); others keep their own text.
std::string errorText(const beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errors::ErrnoText(ec.value());
  return ec.message();
}

// True when a comma-separated header value holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool connectionHasToken(const http::fields& f, std::string_view token) {
  for (auto it = f.find(http::field::connection); it != f.end() && it->name() == http::field::connection; ++it)
    if (hasToken(it->value(), token)) return true;
  return false;
}

// Drops the headers that belong to one hop only: Connection and the headers it names, and the
// fixed list every proxy removes.
void removeHopByHop(http::fields& f) {
  std::vector<std::string> named;
  for (auto it = f.find(http::field::connection); it != f.end() && it->name() == http::field::connection; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) named.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (const auto& n : named) f.erase(n);
  static const std::string_view kHop[] = {"Connection", "Keep-Alive",          "Proxy-Connection",
                                          "Proxy-Authenticate", "Proxy-Authorization", "TE",
                                          "Trailer",    "Transfer-Encoding",   "Upgrade"};
  for (auto h : kHop) f.erase(h);
}

std::string clientAddress(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// A connection to the child that the child has not closed meanwhile (nothing to read, no EOF).
bool stillOpen(tcp::socket& s) {
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

template <class Stream>
tcp::socket& lowestSocket(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

struct Reply {
  http::status status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool errorHeaders = true;  // the standard error reply's Content-Type and nosniff
};

// Writes one of our own replies; returns whether the connection may serve another request.
template <class Stream>
// GCC 12 mishandles temporaries in co_await expressions: callers pass named values only.
asio::awaitable<bool> writeReply(Stream& s, const Request& req, bool keepAlive, const Reply& r) {
  http::response<http::string_body> res{r.status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (r.errorHeaders) res.set("X-Content-Type-Options", "nosniff");
  for (auto& [k, v] : r.headers) res.set(k, v);
  res.body() = r.body;
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  res.keep_alive(keepAlive);
  auto [ec, n] = co_await http::async_write(s, res, kTuple);
  co_return keepAlive && !ec;
}

Reply standardError(http::status st, std::string text) { return Reply{st, text + "\n", {}, true}; }

Reply childUnavailable(std::string message) { return Reply{http::status::service_unavailable, message + "\n", {}, false}; }

struct RelayResult {
  beast::error_code read;
  beast::error_code write;
  bool wroteAny = false;
  bool complete = false;  // the whole body went through
};

// Streams the body that `p` is parsing from `in` to `out` through `sr`, passing each piece on as
// soon as it arrives. The header goes first unless body bytes are already at hand, so that a
// streamed reply (events, progress) is never held back waiting for its first piece.
template <bool isRequest, class In, class Out>
asio::awaitable<RelayResult> relayBody(In& in, beast::flat_buffer& inBuf, http::parser<isRequest, http::buffer_body>& p,
                                       Out& out, http::serializer<isRequest, http::buffer_body>& sr) {
  RelayResult r;
  auto& body = p.get().body();
  if (p.is_done()) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    auto [ec, n] = co_await http::async_write(out, sr, kTuple);
    r.write = ec;
    r.wroteAny = true;
    r.complete = !ec;
    co_return r;
  }
  auto remaining = p.content_length_remaining();
  if (!p.chunked() && remaining && *remaining > inBuf.size()) {
    // A body of known length that has not all arrived yet: its bytes go through as they are,
    // read straight into one buffer and written from it, without the parser's copy.
    auto [hec, hn] = co_await http::async_write_header(out, sr, kTuple);
    r.wroteAny = true;
    if (hec) {
      r.write = hec;
      co_return r;
    }
    std::uint64_t left = *remaining;
    if (inBuf.size() > 0) {
      size_t have = inBuf.size();
      auto [ec, n] = co_await asio::async_write(out, inBuf.data(), kTuple);
      if (ec) {
        r.write = ec;
        co_return r;
      }
      inBuf.consume(have);
      left -= have;
    }
    const size_t pieceSize = static_cast<size_t>(std::min<std::uint64_t>(left, kRelayBuffer));
    std::unique_ptr<char[]> buf(new char[pieceSize]);
    while (left > 0) {
      auto [ec, n] = co_await in.async_read_some(
          asio::buffer(buf.get(), static_cast<size_t>(std::min<std::uint64_t>(left, pieceSize))), kTuple);
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(out, asio::buffer(buf.get(), n), kTuple);
        if (wec) {
          r.write = wec;
          co_return r;
        }
        left -= n;
      }
      if (ec && left > 0) {
        r.read = ec;
        co_return r;
      }
    }
    r.complete = true;
    co_return r;
  }
  if (p.chunked() || inBuf.size() == 0) {
    auto [ec, n] = co_await http::async_write_header(out, sr, kTuple);
    r.wroteAny = true;
    if (ec) {
      r.write = ec;
      co_return r;
    }
  }
  // A piece never larger than the body needs, and reads from the socket as large as a piece (a
  // flat buffer otherwise reads in steps of 512 bytes).
  size_t pieceSize = kRelayBuffer;
  if (auto len = p.content_length_remaining()) pieceSize = static_cast<size_t>(std::min<std::uint64_t>(*len, kRelayBuffer));
  pieceSize = std::max<size_t>(pieceSize, 512);
  if (inBuf.capacity() - inBuf.size() < pieceSize) inBuf.reserve(inBuf.size() + pieceSize);
  std::unique_ptr<char[]> buf(new char[pieceSize]);
  while (!sr.is_done()) {
    if (!p.is_done()) {
      body.data = buf.get();
      body.size = pieceSize;
      auto [ec, n] = co_await http::async_read_some(in, inBuf, p, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        r.read = ec;
        co_return r;
      }
      body.size = pieceSize - body.size;
      // An empty piece must carry no pointer: the serializer writes a non-null empty buffer as a
      // chunk of its own ("0\r\n\r\n"), which before the last chunk ends the body twice, and the
      // next request on the reused connection would start with the surplus.
      body.data = body.size > 0 ? buf.get() : nullptr;
      body.more = !p.is_done();
      if (body.size == 0 && body.more) continue;  // only framing was read
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await http::async_write(out, sr, kTuple);
    r.wroteAny = true;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      r.write = ec;
      co_return r;
    }
  }
  r.complete = p.is_done();
  co_return r;
}

// Copies bytes from `from` to `to` until either side ends, then shuts both down so that the other
// direction ends too.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, tcp::socket& a, tcp::socket& b) {
  std::unique_ptr<char[]> buf(new char[16 * 1024]);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), 16 * 1024), kTuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.get(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  beast::error_code ignored;
  a.shutdown(tcp::socket::shutdown_both, ignored);
  b.shutdown(tcp::socket::shutdown_both, ignored);
}

// Joins the client and the child after a 101 reply, leftovers first.
template <class Stream>
asio::awaitable<void> tunnel(Stream& client, beast::flat_buffer& cbuf, tcp::socket& up, beast::flat_buffer& ubuf) {
  beast::get_lowest_layer(client).expires_never();
  if (ubuf.size() > 0) {
    auto [ec, n] = co_await asio::async_write(client, ubuf.data(), kTuple);
    if (ec) co_return;
    ubuf.consume(ubuf.size());
  }
  if (cbuf.size() > 0) {
    auto [ec, n] = co_await asio::async_write(up, cbuf.data(), kTuple);
    if (ec) co_return;
    cbuf.consume(cbuf.size());
  }
  tcp::socket& cs = lowestSocket(client);
  co_await (pump(client, up, cs, up) && pump(up, client, cs, up));
}

struct Upstream {
  tcp::socket sock;
  bool reused = false;
};

asio::awaitable<std::optional<Upstream>> acquire(Server::State& st, beast::error_code& err) {
  while (!st.idleUpstream.empty()) {
    tcp::socket s = std::move(st.idleUpstream.back());
    st.idleUpstream.pop_back();
    if (stillOpen(s)) co_return Upstream{std::move(s), true};
  }
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(st.target, kTuple);
  if (ec) {
    err = ec;
    co_return std::nullopt;
  }
  s.set_option(tcp::no_delay(true), ec);
  co_return Upstream{std::move(s), false};
}

void release(Server::State& st, tcp::socket s) {
  if (st.shuttingDown || st.idleUpstream.size() >= kMaxIdleUpstream) return;
  st.idleUpstream.push_back(std::move(s));
}

// The reverse proxy for one request that passed the gate. Returns whether the client connection
// may serve another request.
template <class Stream>
asio::awaitable<bool> forward(Server::State& st, Stream& client, beast::flat_buffer& cbuf, RequestParser& p,
                              ConnEntry& entry, const std::string& clientIp, const std::string& decodedPath,
                              bool clientKeep) {
  Request& req = p.get();
  const bool headRequest = req.method() == http::verb::head;
  const unsigned clientVersion = req.version();
  const bool upgrade = connectionHasToken(req, "upgrade") && req.find(http::field::upgrade) != req.end();
  const std::string upgradeType(upgrade ? req[http::field::upgrade] : "");

  auto proxyError = [&](const std::string& what) -> asio::awaitable<bool> {
    st.log.Error("proxy error", "path", decodedPath, "error", errors::New(what));
    const Reply r = childUnavailable("child temporarily unavailable");
    co_return co_await writeReply(client, req, clientKeep && p.is_done(), r);
  };
  std::string what;

  removeHopByHop(req);
  if (upgrade) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, upgradeType);
  }
  std::string forwarded;
  for (auto it = req.find("X-Forwarded-For"); it != req.end() && iequals(it->name_string(), "X-Forwarded-For"); ++it) {
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += std::string(it->value());
  }
  req.set("X-Forwarded-For", forwarded.empty() ? clientIp : forwarded + ", " + clientIp);
  req.set(http::field::host, st.targetHost);
  req.version(11);
  // We answer "100 Continue" ourselves when we start reading the body, so the child never needs to.
  bool expectContinue = false;
  if (auto e = req.find(http::field::expect); e != req.end() && iequals(e->value(), "100-continue")) {
    expectContinue = clientVersion >= 11;
    req.erase(http::field::expect);
  }
  const bool requestBody = !p.is_done();
  if (requestBody && !p.content_length()) req.chunked(true);

  for (int attempt = 0;; attempt++) {
    beast::error_code cerr;
    auto up = co_await acquire(st, cerr);
    if (!up) {
      what = "dial tcp " + st.targetHost + ": connect: " + errorText(cerr);
      co_return co_await proxyError(what);
    }

    // The request: header, then the body streamed.
    if (requestBody && expectContinue) {
      expectContinue = false;
      static const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(kContinue), kTuple);
      if (ec) co_return false;
    }
    http::serializer<true, http::buffer_body> sr{req};
    RelayResult sent = co_await relayBody(client, cbuf, p, up->sock, sr);
    if (sent.read) {
      // The client went away in the middle of its body.
      st.log.Error("proxy error", "path", decodedPath, "error", errors::New(errorText(sent.read)));
      co_return false;
    }
    const bool requestComplete = !sent.write && sent.complete;

    // The reply's header; interim 1xx replies other than 101 are passed over.
    beast::flat_buffer ubuf;
    ubuf.reserve(8192);  // a usual reply's header and a small body in one read
    std::optional<ResponseParser> rp;
    beast::error_code rec;
    for (;;) {
      rp.emplace();
      rp->header_limit(kHeaderLimit);
      rp->body_limit(boost::none);
      if (headRequest) rp->skip(true);
      auto [ec, n] = co_await http::async_read_header(up->sock, ubuf, *rp, kTuple);
      rec = ec;
      if (ec) break;
      unsigned code = rp->get().result_int();
      if (code < 100 || code >= 200 || code == 101) break;
    }
    if (rec || (!requestComplete && !rp->is_header_done())) {
      // A kept-alive connection the child closed meanwhile: try once more on a fresh one when
      // nothing of the request is lost by doing so.
      if (up->reused && !requestBody && attempt == 0) continue;
      beast::error_code e = rec ? rec : sent.write;
      what = errorText(e);
      co_return co_await proxyError(what);
    }

    auto& res = rp->get();
    if (res.result() == http::status::switching_protocols) {
      if (!upgrade) {
        what = "unexpected 101 reply to a request without an upgrade";
        co_return co_await proxyError(what);
      }
      std::string resUpgrade(res[http::field::upgrade]);
      removeHopByHop(res);
      res.set(http::field::connection, "Upgrade");
      res.set(http::field::upgrade, resUpgrade);
      http::serializer<false, http::buffer_body> rs{res};
      auto [ec, n] = co_await http::async_write_header(client, rs, kTuple);
      if (ec) co_return false;
      // An upgraded connection is no longer a request in progress: the graceful shutdown does not
      // wait for it.
      entry.upgraded = true;
      st.RequestDone();
      co_await tunnel(client, cbuf, up->sock, ubuf);
      co_return false;
    }

    // Framing towards the client: the child's length when it gave one, else chunked for HTTP/1.1
    // clients, else the end of the connection.
    removeHopByHop(res);
    bool keep = clientKeep && requestComplete && !st.shuttingDown;
    if (!rp->is_done() && !rp->content_length()) {
      if (clientVersion >= 11) res.chunked(true);
      else keep = false;
    }
    res.version(11);
    res.keep_alive(keep);
    if (keep && clientVersion < 11) res.set(http::field::connection, "keep-alive");

    http::serializer<false, http::buffer_body> rs{res};
    RelayResult got = co_await relayBody(up->sock, ubuf, *rp, client, rs);
    if (got.read) {
      // The reply broke off half-way: the client can only learn it from the closed connection.
      if (!got.wroteAny) {
        what = errorText(got.read);
        co_return co_await proxyError(what);
      }
      co_return false;
    }
    if (got.write) co_return false;
    if (requestComplete && got.complete && rp->keep_alive()) release(st, std::move(up->sock));
    co_return keep;
  }
}

// The teardown endpoint. Returns whether the connection may serve another request.
template <class Stream>
asio::awaitable<bool> teardown(Server::State& st, Stream& s, RequestParser& p, bool keep) {
  Request& req = p.get();
  keep = keep && p.is_done();  // the endpoint reads no body
  if (req.method() != http::verb::post) {
    Reply r = standardError(http::status::method_not_allowed, "method not allowed");
    r.headers.push_back({"Allow", "POST"});
    co_return co_await writeReply(s, req, keep, r);
  }
  if (st.opts.token.empty()) {
    const Reply r = standardError(http::status::not_found, "404 page not found");
    co_return co_await writeReply(s, req, keep, r);
  }
  auto it = req.find(kTokenHeader);
  if (!validToken(it == req.end() ? std::string_view{} : std::string_view(it->value()), st.opts.token)) {
    const Reply r = standardError(http::status::forbidden, "forbidden");
    co_return co_await writeReply(s, req, keep, r);
  }
  st.log.Info("host-triggered teardown requested");
  const Reply ok{http::status::ok, "tearing down\n", {}, false};
  bool k = co_await writeReply(s, req, keep, ok);
  // The reply is on the wire; the shutdown starts in a task of its own.
  std::function<void()> stopFn = st.stop;
  asio::post(s.get_executor(), std::move(stopFn));
  co_return k;
}

// Router and gate for one request. Returns whether the connection may serve another request.
template <class Stream>
asio::awaitable<bool> handle(Server::State& st, Stream& s, beast::flat_buffer& buf, RequestParser& p,
                             ConnEntry& entry, const std::string& clientIp) {
  Request& req = p.get();
  bool keep = req.keep_alive() && !st.shuttingDown;

  std::string_view target = req.target();
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t hostStart = target.find("://") + 3;
    size_t slash = target.find_first_of("/?", hostStart);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  auto decoded = rawPath.starts_with('/') ? decodePath(rawPath) : std::nullopt;
  if (!decoded) {
    const Reply r{http::status::bad_request, "400 Bad Request", {}, false};
    co_return co_await writeReply(s, req, false, r);
  }

  // Unclean paths are redirected, as a request router does, before any handler sees them.
  if (req.method() != http::verb::connect) {
    std::string clean = cleanPath(*decoded);
    if (clean != *decoded) {
      std::string location = escapePath(clean);
      if (!query.empty()) location += "?" + std::string(query);
      Reply r{http::status::moved_permanently, "", {{"Location", location}}, false};
      if (req.method() == http::verb::get || req.method() == http::verb::head)
        r.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
      co_return co_await writeReply(s, req, keep && p.is_done(), r);
    }
  }
  if (*decoded == kTeardownPath) co_return co_await teardown(st, s, p, keep);

  // The gate.
  std::string logPath(rawPath);
  if (!query.empty()) logPath += "?" + std::string(query);
  const std::string method(req.method_string());
  st.log.Info("request", "method", method, "path", logPath);
  if (!st.opts.token.empty()) {
    auto it = req.find(kTokenHeader);
    if (!validToken(it == req.end() ? std::string_view{} : std::string_view(it->value()), st.opts.token)) {
      st.log.Warn("unauthorized request", "method", method, "path", logPath);
      const Reply r = standardError(http::status::unauthorized, "unauthorized");
      co_return co_await writeReply(s, req, keep && p.is_done(), r);
    }
  }
  req.erase(kTokenHeader);
  if (!pathAllowed(*decoded, st.opts.patterns)) {
    st.log.Warn("path not in allow-list", "method", method, "path", logPath);
    const Reply r = standardError(http::status::forbidden, "forbidden");
    co_return co_await writeReply(s, req, keep && p.is_done(), r);
  }
  if (st.status->Failed()) {
    const Reply r = childUnavailable("child failed to start after " + std::to_string(kMaxFastExits) + " attempts");
    co_return co_await writeReply(s, req, keep && p.is_done(), r);
  }
  co_return co_await forward(st, s, buf, p, entry, clientIp, *decoded, keep);
}

// Serves the requests of one connection in turn until it closes, idles out, or the server stops.
template <class Stream>
asio::awaitable<void> serveRequests(StatePtr st, Stream& s, ConnEntry& entry, const std::string& clientIp) {
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    if (st->shuttingDown) co_return;
    if (!first && buf.size() == 0) {
      // Waiting for the next request on a kept-alive connection.
      beast::get_lowest_layer(s).expires_after(st->opts.timings.idleTimeout);
      auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), kTuple);
      if (ec) co_return;
      buf.commit(n);
    }
    RequestParser p;
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    beast::get_lowest_layer(s).expires_after(st->opts.timings.headerTimeout);
    auto [ec, n] = co_await http::async_read_header(s, buf, p, kTuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "431 Request Header Fields Too Large";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(s, res, kTuple);
      } else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset && buf.size() > 0) {
        http::response<http::string_body> res{http::status::bad_request, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "400 Bad Request";
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(s, res, kTuple);
      }
      co_return;
    }
    // Bodies have no time limit.
    beast::get_lowest_layer(s).expires_never();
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

asio::awaitable<void> servePlain(StatePtr st, tcp::socket sock) {
  std::string ip = clientAddress(sock);
  beast::tcp_stream s(std::move(sock));
  ConnGuard guard(st, [&s] {
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.socket().close(ec);
  });
  co_await serveRequests(st, s, guard.entry(), ip);
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> serveTls(StatePtr st, tcp::socket sock) {
  std::string ip = clientAddress(sock);
  beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *st->tls);
  ConnGuard guard(st, [&s] {
    beast::error_code ec;
    lowestSocket(s).shutdown(tcp::socket::shutdown_both, ec);
    lowestSocket(s).close(ec);
  });
  beast::get_lowest_layer(s).expires_after(st->opts.timings.headerTimeout);
  auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await serveRequests(st, s, guard.entry(), ip);
  beast::error_code ignored;
  lowestSocket(s).shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> acceptLoop(StatePtr st) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
    if (st->shuttingDown || ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: wait a moment, as the condition may pass.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted) {
        asio::steady_timer t(ex, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      st->log.Error("proxy server stopped", "error", errors::New(errorText(ec)));
      co_return;
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (st->tls) asio::co_spawn(ex, serveTls(st, std::move(sock)), asio::detached);
    else asio::co_spawn(ex, servePlain(st, std::move(sock)), asio::detached);
  }
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // Only HTTP/1.1 is served; a client that offers nothing else gets no protocol named.
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Server::Server(tcp::acceptor acceptor, ServerOptions options, slogger::Logger log, std::shared_ptr<childStatus> status,
               std::function<void()> stop)
    : state_(std::make_shared<State>(std::move(acceptor), std::move(options), std::move(log), std::move(status),
                                     std::move(stop))) {}

Server::~Server() = default;

errors::Status Server::Init() {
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

void Server::Start() {
  asio::co_spawn(state_->acceptor.get_executor(), acceptLoop(state_), asio::detached);
}

asio::awaitable<void> Server::Shutdown(std::chrono::milliseconds deadline) {
  auto st = state_;
  st->shuttingDown = true;
  beast::error_code ec;
  st->acceptor.close(ec);
  st->idleUpstream.clear();
  // Closing an idle connection may end its coroutine at once; take the list first.
  std::vector<std::function<void()>> idle;
  for (auto& c : st->conns)
    if (c.idle) idle.push_back(c.close);
  for (auto& close : idle) close();
  if (st->busy == 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  st->drained = std::make_unique<Event>(ex);
  asio::steady_timer timer(ex, deadline);
  co_await (st->drained->Wait() || timer.async_wait(kTuple));
}

void Server::CloseAll() {
  auto st = state_;
  st->shuttingDown = true;
  beast::error_code ec;
  st->acceptor.close(ec);
  st->idleUpstream.clear();
  std::vector<std::function<void()>> all;
  for (auto& c : st->conns) all.push_back(c.close);
  for (auto& close : all) close();
}

}  // namespace sentrel
