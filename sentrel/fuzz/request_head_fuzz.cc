// Request heads from raw bytes on an in-memory stream, through the router, the gate and the
// rewrite towards the child.
//
// Input: the bytes a client sends.
// Properties: the token header never survives the gate; the head the child receives parses again,
// names the target the router chose, our Host once, at most one Content-Length and no coding but
// chunked; that target holds no fragment and decodes to exactly the path the gate judged; an
// admitted path has as many segments as the allow-list's patterns (no wildcard crosses "/"); no
// header that the client's Connection fields name reaches the child, unless sentrel sets it itself.
// The corpus holds heads of many fields and Connection tokens ("connection-tokens"): the rewrite's
// work grows with the head's size, not with its square, so those replay at once.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "sentrel/auth.h"
#include "sentrel/gate.h"
#include "sentrel/relay.h"

namespace {

namespace beast = boost::beast;
using namespace sentrel;

const GateConfig kGate{"tok", {"/static/*.js", "/api/*"}};
constexpr std::string_view kChildHost = "127.0.0.1:9";

// Reads one head from `bytes` the way a session does; nullopt when it is refused as malformed.
std::optional<Head> readFrom(std::string_view bytes, RequestHeadParser& p) {
  boost::asio::io_context ioc;
  beast::test::stream in(ioc);
  in.append(bytes);
  in.close_remote();
  beast::flat_buffer buf(kHeaderLimit + 64 * 1024);
  beast::error_code ec = http::error::need_more;
  auto run = [&]() -> boost::asio::awaitable<void> {
    ec = co_await relay::readHead(in, buf, p);
  };
  boost::asio::co_spawn(ioc, run(), boost::asio::detached);
  ioc.run();
  if (ec) return std::nullopt;
  return p.head();
}

void checkForwarded(const Head& req, const Decision& d, const RequestHeadParser& p) {
  ForwardSpec spec{d.route.forwardTarget, "192.0.2.1", std::string(kChildHost), relay::framingOf(p),
                   p.content_length().value_or(0)};
  const std::string head = forwardedRequestHead(req, spec);
  RequestHeadParser again;
  beast::error_code ec;
  size_t used = again.put(boost::asio::buffer(head), ec);
  FUZZ_CHECK(!ec && again.is_header_done() && used == head.size(), "the forwarded head does not parse");
  const Head& fwd = again.head();
  size_t hosts = 0, lengths = 0;
  for (const auto& f : fwd.fields) {
    FUZZ_CHECK(!beast::iequals(f.name, kTokenHeader), "the token header reached the child");
    if (beast::iequals(f.name, "Host")) {
      hosts++;
      FUZZ_CHECK(f.value == kChildHost, "the child sees a foreign Host");
    }
    if (beast::iequals(f.name, "Content-Length")) lengths++;
    if (beast::iequals(f.name, "Transfer-Encoding")) FUZZ_CHECK(f.value == "chunked", "a coding other than chunked");
  }
  FUZZ_CHECK(hosts == 1 && lengths <= 1, "Host or Content-Length not exactly once");
  std::vector<std::string_view> named;
  for (const auto& f : req.fields)
    if (beast::iequals(f.name, "Connection"))
      for (auto item : listItems(f.value)) named.push_back(item);
  const auto setBySentrel = [](std::string_view name) {
    for (std::string_view own : {"Host", "X-Forwarded-For", "Content-Length", "Transfer-Encoding", "Connection", "Upgrade"})
      if (beast::iequals(name, own)) return true;
    return false;
  };
  if (!named.empty()) {
    std::vector<std::string_view> sorted = named;
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    const auto less = [&](std::string_view a, std::string_view b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [&](char x, char y) { return lower(x) < lower(y); });
    };
    std::sort(sorted.begin(), sorted.end(), less);
    for (const auto& f : fwd.fields)
      FUZZ_CHECK(setBySentrel(f.name) || !std::binary_search(sorted.begin(), sorted.end(), std::string_view(f.name), less),
                 "a header named by Connection reached the child");
  }
  FUZZ_CHECK(fwd.target == d.route.forwardTarget, "the child sees another target than the router chose");
  FUZZ_CHECK(fwd.target.starts_with('/') && fwd.target.find('#') == std::string::npos, "target not in origin form");
  std::string_view path = std::string_view(fwd.target).substr(0, fwd.target.find('?'));
  FUZZ_CHECK(path.find('\\') == std::string_view::npos, "a raw backslash reached the child");
  auto decoded = decodePath(path);
  FUZZ_CHECK(decoded && *decoded == d.route.path, "the child's path differs from the judged path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RequestHeadParser p;
  auto req = readFrom(fuzz::asText(data, size), p);
  if (!req) return 0;
  for (bool childFailed : {false, true}) {
    Decision d = decide(*req, kGate, childFailed);
    if (d.kind != Decision::Kind::kForward) continue;
    FUZZ_CHECK(!childFailed, "a request forwarded to a failed child");
    const Field* tok = req->find(kTokenHeader);
    FUZZ_CHECK(tok && tok->value == "tok", "forwarded without the token");
    FUZZ_CHECK(std::count(d.route.path.begin(), d.route.path.end(), '/') == 2, "an admitted path left the pattern's segments");
    FUZZ_CHECK(pathAllowed(d.route.path, kGate.patterns), "forwarded outside the allow-list");
    checkForwarded(*req, d, p);
  }
  return 0;
}
