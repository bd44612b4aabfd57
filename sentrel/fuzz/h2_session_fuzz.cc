// A real HTTP/2 server session on loopback, fed the input as the client's bytes after the connection
// preface, in front of a stand-in child that checks every request it receives.
//
// Properties: the token header never reaches the child; every request that reaches the child is
// one the gate lets through (judged again by the child, with the token put back); the child gets
// whole HTTP/1.1 requests (a request cut short only because its stream or connection ended); when
// the connection is over, no request is counted in progress and no head holds header budget.
#include <signal.h>
#include <fcntl.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/check.h"
#include "sentrel/auth.h"
#include "sentrel/gate.h"
#include "sentrel/h2_session.h"
#include "sentrel/relay.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace sentrel;
using tcp = asio::ip::tcp;
using relay::kTuple;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string kToken = "fuzz-token";
const std::vector<std::string> kPatterns = {"/ok/*", "/"};
// The client ends its side once neither sentrel nor the child has done anything for this long.
constexpr auto kQuiet = std::chrono::milliseconds(10);

struct Activity {
  explicit Activity(asio::io_context& ioc) : quiet(ioc) {}
  void seen() { last = std::chrono::steady_clock::now(); }
  asio::steady_timer quiet;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool clientReading = true;
};

// The child's check of one request it received.
void checkRequest(const http::request<http::string_body>& req) {
  Head h;
  h.method = std::string(req.method_string());
  h.verb = req.method();
  h.target = std::string(req.target());
  for (const auto& f : req) {
    FUZZ_CHECK(!beast::iequals(f.name_string(), kTokenHeader), "the token header reached the child");
    h.fields.push_back(Field{std::string(f.name_string()), std::string(f.value())});
  }
  h.fields.push_back(Field{std::string(kTokenHeader), kToken});
  Decision d = decide(h, GateConfig{kToken, kPatterns}, false);
  FUZZ_CHECK(d.kind == Decision::Kind::kForward, "a request the gate refuses reached the child");
  FUZZ_CHECK(d.route.forwardTarget == h.target, "the child got another target than the gate judged");
}

asio::awaitable<void> childConnection(tcp::socket s, Activity& act) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> p;
    p.header_limit(4 * kHeaderLimit);
    p.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read(s, buf, p, kTuple);
    act.seen();
    if (ec) {
      // A request cut short is one whose stream or connection ended: sentrel closed the connection.
      const bool ended = ec == http::error::end_of_stream || ec == http::error::partial_message ||
                         ec == asio::error::connection_reset || ec == asio::error::eof ||
                         ec == asio::error::operation_aborted;
      FUZZ_CHECK(ended, "the child got a malformed request");
      co_return;
    }
    checkRequest(p.get());
    static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(kReply), kTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> childAccept(tcp::acceptor& a, Activity& act) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kTuple);
    if (ec) co_return;
    act.seen();
    asio::co_spawn(a.get_executor(), childConnection(std::move(s), act), asio::detached);
  }
}

// Reads whatever sentrel sends until the connection ends.
asio::awaitable<void> clientReader(tcp::socket& s, Activity& act) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    act.seen();
    if (ec) break;
  }
  act.clientReading = false;
}

// The client: the preface and the input, then whatever sentrel answers until all is quiet.
asio::awaitable<void> client(tcp::socket& s, std::string bytes, Activity& act) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kTuple);
  act.seen();
  if (!ec) {
    asio::co_spawn(s.get_executor(), clientReader(s, act), asio::detached);
    while (act.clientReading && std::chrono::steady_clock::now() - act.last < kQuiet) {
      act.quiet.expires_after(kQuiet);
      co_await act.quiet.async_wait(kTuple);
    }
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// The session until it ends; then the child's side and the client's connection close too, and the
// server's socket goes with its deadline.
asio::awaitable<void> session(std::shared_ptr<ServerState> st, std::optional<TimedSocket>& server, ConnEntry& entry,
                              tcp::acceptor& child, tcp::socket& client) {
  co_await serveH2(st, *server, entry, "127.0.0.1");
  st->pool.close();
  boost::system::error_code ignored;
  child.close(ignored);
  server.reset();
  client.close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto log = slogger::New(slogger::FdSink(::open("/dev/null", O_WRONLY | O_CLOEXEC)), slogger::kError, "sentrel");
  asio::io_context ioc;
  const auto loopback = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  tcp::acceptor child(ioc, loopback);
  tcp::acceptor front(ioc, loopback);

  ServerOptions o;
  o.childPort = child.local_endpoint().port();
  o.token = kToken;
  o.patterns = kPatterns;
  o.poolIdle = 4;
  auto st = std::make_shared<ServerState>(tcp::acceptor(ioc), o, log, std::make_shared<childStatus>(), [] {});

  tcp::socket c(ioc);
  std::optional<TimedSocket> server;
  {
    // The fuzzer's timer signal would break the blocking connect (EINTR): it waits until the
    // connection is made.
    sigset_t alarm, before;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &before);
    c.connect(front.local_endpoint());
    server.emplace(front.accept());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  front.close();
  ConnEntry entry;
  entry.close = [&server] {
    boost::system::error_code ignored;
    if (server) server->socket().close(ignored);
  };

  Activity act(ioc);
  asio::co_spawn(ioc, childAccept(child, act), asio::detached);
  std::string bytes(kPreface);
  bytes.append(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(ioc, client(c, std::move(bytes), act), asio::detached);
  asio::co_spawn(ioc, session(st, server, entry, child, c), asio::detached);
  ioc.run();
  FUZZ_CHECK(st->busy == 0, "a request is still counted in progress");
  FUZZ_CHECK(st->headers.total() == 0, "a head still holds header budget");
  return 0;
}
