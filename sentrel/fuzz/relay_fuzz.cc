// One exchange relayed between in-memory streams: whatever framing the client and the child use.
//
// Input: the bytes the client sends, a NUL byte, the bytes the child answers (then it closes).
// Properties: the child receives exactly one request, complete when the relay says so, with the
// body the client sent (as a reference parser reads it) and without the token header; bytes after
// it never reach the child as a second request. The client receives exactly one answer (after our
// own 100 Continue) carrying the body the child sent.
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "sentrel/auth.h"
#include "sentrel/relay.h"
#include "sentrel/router.h"

namespace {

namespace beast = boost::beast;
using namespace sentrel;
using Outcome = relay::ExchangeResult::Outcome;

// A whole message read by Beast's own parser: its body, and how many bytes it took. Nullopt when
// the bytes are not one whole message, or when its fields are beyond what the reference can hold
// (a field name or value longer than its container takes); `beyond`, when given, tells the two apart.
template <bool isRequest>
std::optional<std::pair<std::string, size_t>> reference(std::string_view bytes, bool head, bool eof,
                                                        bool* beyond = nullptr) {
  try {
    http::parser<isRequest, http::string_body> p;
    p.header_limit(4 * kHeaderLimit);
    p.body_limit(bytes.size());  // no whole body is longer than the bytes; nothing larger is reserved
    p.eager(true);
    if constexpr (!isRequest) p.skip(head);
    beast::error_code ec;
    size_t used = p.put(boost::asio::buffer(bytes), ec);
    if (!ec && !p.is_done() && eof) {
      p.put_eof(ec);
    }
    if (ec || !p.is_done()) return std::nullopt;
    return std::make_pair(p.get().body(), used);
  } catch (const std::length_error&) {
    if (beyond) *beyond = true;
    return std::nullopt;
  }
}

// Whether the token header is among the fields the child received: those of its head and, when the
// child received a whole chunked body, of its trailer. The body's own bytes may hold any text, the
// token header's name included, and are not looked at.
bool childReceivedToken(std::string_view bytes) {
  try {
    http::request_parser<http::string_body> p;
    p.header_limit(4 * kHeaderLimit);
    p.body_limit(bytes.size());  // no whole body is longer than the bytes; nothing larger is reserved
    p.eager(true);
    beast::error_code ec;
    p.put(boost::asio::buffer(bytes), ec);
    if (p.is_header_done()) return p.get().count(kTokenHeader) != 0;
  } catch (const std::length_error&) {
  }
  // No head the reference can read: look for the field in the raw head.
  std::string_view head = bytes.substr(0, bytes.find("\r\n\r\n"));
  return head.find("\n" + std::string(kTokenHeader) + ":") != std::string_view::npos;
}

struct Run {
  bool headRequest = false, read = false, done = false;
  relay::ExchangeResult x;
};

boost::asio::awaitable<void> exchange(Run& r, beast::test::stream& client, beast::test::stream& child) {
  beast::flat_buffer cbuf(kHeaderLimit + 64 * 1024), ubuf(kHeaderLimit + 64 * 1024);
  RequestHeadParser p;
  if (co_await relay::readHead(client, cbuf, p)) co_return;
  Route route = routeRequest(p.head());
  if (route.kind != Route::Kind::kProxy) co_return;
  r.read = true;
  ForwardSpec spec{route.forwardTarget, "192.0.2.1", "127.0.0.1:9", relay::framingOf(p), p.content_length().value_or(0)};
  relay::ExchangePlan plan;
  plan.requestHead = forwardedRequestHead(p.head(), spec);
  plan.requestFraming = spec.framing;
  plan.sendContinue = expectsContinue(p.head());
  r.headRequest = plan.headRequest = p.head().verb == http::verb::head;
  plan.upgrade = wantsUpgrade(p.head());
  plan.clientVersion = p.head().version;
  plan.clientKeep = p.keep_alive();
  r.x = co_await relay::relayExchange(client, cbuf, p, child, ubuf, plan);
  r.done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  size_t sep = text.find('\0');
  if (sep == std::string_view::npos) return 0;
  std::string_view clientBytes = text.substr(0, sep), childBytes = text.substr(sep + 1);

  boost::asio::io_context ioc;
  beast::test::stream client(ioc), clientPeer(ioc), child(ioc), childPeer(ioc);
  client.connect(clientPeer);
  child.connect(childPeer);
  client.append(clientBytes);
  client.close_remote();
  child.append(childBytes);
  childPeer.close();
  Run r;
  boost::asio::co_spawn(ioc, exchange(r, client, child), boost::asio::detached);
  ioc.run();
  const bool headRequest = r.headRequest, read = r.read, done = r.done;
  const relay::ExchangeResult& x = r.x;
  if (!read) return 0;
  FUZZ_CHECK(done, "the exchange did not finish on ended streams");

  const std::string childSaw(childPeer.str()), clientSaw(clientPeer.str());
  FUZZ_CHECK(!childReceivedToken(childSaw), "the token reached the child");
  const bool requestSent = x.outcome != Outcome::kBadRequestBody && x.outcome != Outcome::kClientGone;
  if (requestSent) {
    auto sent = reference<true>(clientBytes, false, false);
    auto seen = reference<true>(childSaw, false, false);
    FUZZ_CHECK(!sent || seen, "the child received a broken request");
    if (sent && seen) {
      FUZZ_CHECK(seen->second == childSaw.size(), "the child received more than one request");
      FUZZ_CHECK(seen->first == sent->first, "the child received another body than the client sent");
    }
  }
  if (x.outcome == Outcome::kDone) {
    std::string_view answer = clientSaw;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (answer.starts_with(kContinue)) answer.remove_prefix(kContinue.size());
    // An answer whose fields the reference cannot hold (the relay passes fields of any length up to
    // the head's limit) is not judged here.
    bool beyond = false;
    auto got = reference<false>(answer, headRequest, true, &beyond);
    FUZZ_CHECK(beyond || (got && got->second == answer.size()), "the client received no single whole answer");
    auto sent = reference<false>(childBytes, headRequest, true);
    if (got && sent && !childBytes.starts_with("HTTP/1.1 1") && !childBytes.starts_with("HTTP/1.0 1")) {
      FUZZ_CHECK(got->first == sent->first, "the client received another body than the child sent");
    }
  }
  return 0;
}
