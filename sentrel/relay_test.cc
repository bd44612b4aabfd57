// The relay between two in-memory streams: for each framing, the exact bytes the child and the
// client receive.
#include "sentrel/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <gtest/gtest.h>

#include "sentrel/router.h"

namespace sentrel {
namespace {

namespace beast = boost::beast;
using Outcome = relay::ExchangeResult::Outcome;

// Runs each row of a table through the same steps as a live exchange: parse the request head,
// route it, rewrite it, relay it and collect what both far ends received. Every row gets its own
// event loop and streams, so no bytes or connection state carry over between rows. The expected
// strings are compared byte for byte, which also pins the order of header fields: the client's
// surviving fields first, then the two lines below, then the body's framing.
constexpr std::string_view kFwd = "X-Forwarded-For: 192.0.2.1\r\nHost: 127.0.0.1:9\r\n";

// The defaults describe an exchange after which both connections stay usable; rows that fail,
// upgrade or end a connection spell out the last three fields.
struct Case {
  std::string name;
  std::string client;      // what the client sends
  std::string child;       // what the child answers
  // A reply without a length or chunks needs this set: the relay finds its end only at end of
  // stream and would otherwise wait until the time limit.
  bool childCloses;        // the child ends the connection after its answer
  std::string childSees;
  std::string clientSees;
  Outcome outcome = Outcome::kDone;
  // False after an upgrade as well as after a failure, because relayReply returns from both before
  // it sets the flag.
  bool keepClient = true;
  // Also false after a good reply that ended by closing, since that connection has nothing left to
  // carry.
  bool childReusable = true;
};

// A default result already reads as kDone, so `finished` is what tells a completed relay from one
// that hung or stopped early.
struct Seen {
  std::string child, client;
  relay::ExchangeResult result;
  bool finished = false;
};

// Reads the request head, plans as a session does (router, rewrite) and relays one exchange.
Seen exchange(const Case& c) {
  boost::asio::io_context ioc;
  // The relay works on `client` and `child`; what it writes to them arrives in the matching peer,
  // where it is read back at the end.
  beast::test::stream client(ioc), clientPeer(ioc), child(ioc), childPeer(ioc);
  client.connect(clientPeer);
  child.connect(childPeer);
  // Both inputs are queued before the coroutine starts, so the child's reply is already waiting
  // when the request is sent.
  client.append(c.client);
  child.append(c.child);
  // The relay still reads the queued answer before it meets end of stream, and the peer still
  // records what is written to it.
  if (c.childCloses) childPeer.close();
  Seen seen;
  // The closure needs a name: the coroutine reaches its captures through it after co_spawn
  // returns, and a temporary would be gone by then.
  auto run = [&]() -> boost::asio::awaitable<void> {
    beast::flat_buffer cbuf, ubuf;
    RequestHeadParser p;
    // Body bytes that came with the head stay in `cbuf`, so the relay must get this same buffer
    // and parser.
    auto ec = co_await relay::readHead(client, cbuf, p);
    if (ec) {
      // ASSERT_ macros use a plain return, which a coroutine does not allow; `finished` stays
      // false and stops the test in the caller.
      ADD_FAILURE() << c.name << ": " << ec.message();
      co_return;
    }
    Route route = routeRequest(p.head());
    // The address and host must match kFwd. The length of 0 for a request without one is never
    // written, as only kLength framing emits it.
    ForwardSpec spec{route.forwardTarget, "192.0.2.1", "127.0.0.1:9", relay::framingOf(p), p.content_length().value_or(0)};
    relay::ExchangePlan plan;
    plan.requestHead = forwardedRequestHead(p.head(), spec);
    // Taken from the spec so that the head announces the same framing the body is sent with.
    plan.requestFraming = spec.framing;
    plan.sendContinue = expectsContinue(p.head());
    // Without this the parser would wait for the 10 body bytes that the HEAD row's Content-Length
    // announces.
    plan.headRequest = p.head().verb == http::verb::head;
    plan.upgrade = wantsUpgrade(p.head());
    plan.clientVersion = p.head().version;
    plan.clientKeep = p.keep_alive();
    seen.result = co_await relay::relayExchange(client, cbuf, p, child, ubuf, plan);
    seen.finished = true;
  };
  // An exception in the coroutine is dropped by `detached` and shows only as `finished` staying
  // false.
  boost::asio::co_spawn(ioc, run(), boost::asio::detached);
  ioc.run_for(std::chrono::seconds(20));  // guards against a hang only
  // Copied, because the view points into a stream that ends with this function.
  seen.child = std::string(childPeer.str());
  seen.client = std::string(clientPeer.str());
  return seen;
}

// Stops before the blank line so that a row can add Content-Length or Transfer-Encoding first; a
// row without a body appends just "\r\n". Each line in `fields` must bring its own line end.
std::string head(std::string_view requestLine, std::string_view fields = "") {
  return std::string(requestLine) + "\r\n" + std::string(fields) + std::string(kFwd);
}

TEST(Relay, FramingTable) {
  // Far more than the 4096 bytes readHead first asks for, so its buffer has to grow repeatedly
  // within one head.
  const std::string big(900'000, 'b');
  const std::string cookie(66 * 1024, 'c');
  // In the close-delimited row the three bytes "abc" leave as "3\r\nabc\r\n", and the child's end
  // of stream adds "0\r\n\r\n". In the bad chunk row the child has already received the head,
  // because relayMessage writes it before parsing any chunk. The length of 26 covers a 19-byte
  // request line, 4 bytes of line ends and "xyz", so all of it stays body.
  const std::vector<Case> cases = {
      {"content-length both ways", "POST /up?x=1 HTTP/1.1\r\nHost: a\r\nX-Sentrel-Token: tok\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
       head("POST /up?x=1 HTTP/1.1") + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"a repeated length is sent once", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false, head("POST / HTTP/1.1") + "Content-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
      {"chunked with extensions and trailers, re-chunked without them",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\nT: 1\r\n\r\n", false,
       head("POST /c HTTP/1.1") + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"a close-delimited reply goes chunked to an HTTP/1.1 client", "GET /s HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nabc", true, head("GET /s HTTP/1.1") + "\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", Outcome::kDone, true, false},
      {"HTTP/1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\nabc", true,
       head("GET / HTTP/1.1") + "\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc", Outcome::kDone, false, false},
      {"HTTP/1.0 with keep-alive and a length", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, head("GET / HTTP/1.1") + "\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok"},
      {"1xx before the final answer; our own 100 Continue",
       "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nz",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       false, head("POST / HTTP/1.1") + "Content-Length: 1\r\n\r\nz",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"},
      {"HEAD keeps the length and has no body", "HEAD /f HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       false, head("HEAD /f HTTP/1.1") + "\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
      {"204 without a body", "DELETE /x HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n", false,
       head("DELETE /x HTTP/1.1") + "\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"304 without a body", "GET /x HTTP/1.1\r\nIf-None-Match: \"e\"\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n", false,
       head("GET /x HTTP/1.1", "If-None-Match: \"e\"\r\n") + "\r\n", "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"},
      {"a pooled connection the child closed meanwhile", "GET / HTTP/1.1\r\n\r\n", "", true,
       head("GET / HTTP/1.1") + "\r\n", "", Outcome::kNoReply, false, false},
      {"a bad chunk size after the head went out", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       "", false, head("POST / HTTP/1.1") + "Transfer-Encoding: chunked\r\n\r\n", "", Outcome::kBadRequestBody, false,
       false},
      {"a length in the trailers", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nContent-Length: 5\r\n\r\n",
       "", false, head("POST / HTTP/1.1") + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "",
       Outcome::kBadRequestBody, false, false},
      {"smuggled second request stays in the body", "POST / HTTP/1.1\r\nContent-Length: 26\r\n\r\nGET /admin HTTP/1.1\r\n\r\nxyz",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       head("POST / HTTP/1.1") + "Content-Length: 26\r\n\r\nGET /admin HTTP/1.1\r\n\r\nxyz", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"one-hop headers, the token and named headers dropped; forwarded-for extended",
       "GET / HTTP/1.1\r\nConnection: keep-alive, X-Private\r\nX-Private: 1\r\nKeep-Alive: 5\r\nTE: trailers\r\n"
       "X-Sentrel-Token: tok\r\nX-Forwarded-For: 10.0.0.1\r\nAccept: */*\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: X-Secret, keep-alive\r\nX-Secret: s\r\nContent-Length: 0\r\n\r\n", false,
       "GET / HTTP/1.1\r\nAccept: */*\r\nX-Forwarded-For: 10.0.0.1, 192.0.2.1\r\nHost: 127.0.0.1:9\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"absolute form is forwarded in origin form with our Host", "GET http://evil.example/api/x?q=1 HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, head("GET /api/x?q=1 HTTP/1.1") + "\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a backslash is forwarded escaped", "GET /a\\b HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       false, head("GET /a%5Cb HTTP/1.1") + "\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"large header fields both ways", "GET / HTTP/1.1\r\nCookie: " + cookie + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n", false,
       head("GET / HTTP/1.1", "Cookie: " + cookie + "\r\n") + "\r\n",
       "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n"},
      {"upgrade", "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", false,
       "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + std::string(kFwd) + "\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", Outcome::kUpgraded, false,
       false},
      {"an unasked 101 is refused", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false,
       head("GET / HTTP/1.1") + "\r\n", "", Outcome::kBadReply, false, false},
  };
  for (const auto& c : cases) {
    Seen s = exchange(c);
    // Stops the whole test, since the remaining fields would hold only defaults; the checks after
    // it let later rows run.
    ASSERT_TRUE(s.finished) << c.name;
    EXPECT_EQ(s.child, c.childSees) << c.name;
    EXPECT_EQ(s.client, c.clientSees) << c.name;
    EXPECT_EQ(s.result.outcome, c.outcome) << c.name << ": " << s.result.error;
    EXPECT_EQ(s.result.keepClient, c.keepClient) << c.name;
    EXPECT_EQ(s.result.childReusable, c.childReusable) << c.name;
  }
}

}  // namespace
}  // namespace sentrel
