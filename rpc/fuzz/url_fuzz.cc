// URLs as the session RPC reads them (rpc/url.h), from arbitrary bytes: the sidecar's --liveness-url
// and the RPC client's addresses come from its command line.
//
// Properties: a split URL put back together is the input (when the input has no user part, which the
// split leaves out); no part holds the mark that ends it; unescaping every byte written as %XX gives
// the bytes back, and a text without '%' unescapes to itself; an RPC endpoint has a host, a port and a
// target that begins with '/', its Host field is the URL's authority, and a refusal is one of the
// documented ones.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "rpc/url.h"

namespace {

std::string Recompose(const rpc::URL& u) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (u.has_authority) s += "//" + u.authority;
  s += u.path;
  if (u.query) s += "?" + *u.query;
  if (u.fragment) s += "#" + *u.fragment;
  return s;
}

std::string EscapeEveryByte(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void CheckParse(std::string_view url) {
  auto u = rpc::ParseURL(url);
  if (!u) {
    FUZZ_CHECK(u.error().message() == "missing ']' in host", "an undocumented error");
    return;
  }
  if (url.find('@') == std::string_view::npos) FUZZ_CHECK(Recompose(*u) == url, "the parts are not the input");
  FUZZ_CHECK(Recompose(*u).size() <= url.size(), "the parts are longer than the input");
  FUZZ_CHECK(!u->has_authority || !u->scheme.empty(), "an authority without a scheme");
  FUZZ_CHECK(u->authority.find_first_of("/?#@") == std::string::npos, "the authority holds a mark that ends it");
  FUZZ_CHECK(u->path.find_first_of("?#") == std::string::npos, "the path holds a mark that ends it");
  FUZZ_CHECK(!u->query || u->query->find('#') == std::string::npos, "the query holds a '#'");
}

void CheckUnescape(std::string_view text) {
  auto back = rpc::Unescape(EscapeEveryByte(text));
  FUZZ_CHECK(back && *back == text, "escaped bytes did not come back");
  auto r = rpc::Unescape(text);
  if (text.find('%') == std::string_view::npos) FUZZ_CHECK(r && *r == text, "a text without escapes changed");
  if (r) FUZZ_CHECK(r->size() <= text.size(), "unescaping made the text longer");
  if (!r) FUZZ_CHECK(r.error().message().starts_with("invalid URL escape \"%"), "an undocumented error");
}

void CheckEndpoint(std::string_view url) {
  auto e = rpc::PostEndpointOf(url);
  if (!e) {
    const std::string& m = e.error().message();
    FUZZ_CHECK(m == "unsupported protocol scheme in " + std::string(url) || m == "missing ']' in host" ||
                   m == "no host in request URL",
               "an undocumented error");
    return;
  }
  FUZZ_CHECK(url.starts_with("http://") || url.starts_with("https://"), "another scheme was taken");
  FUZZ_CHECK(e->tls == url.starts_with("https://"), "TLS does not follow the scheme");
  FUZZ_CHECK(!e->host.empty() && !e->port.empty(), "an endpoint without a host or port");
  FUZZ_CHECK(e->target.starts_with('/'), "a target that does not begin with '/'");
  auto u = rpc::ParseURL(url);
  FUZZ_CHECK(u && u->authority == e->host_field, "the Host field is not the authority");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  CheckParse(text);
  CheckUnescape(text);
  CheckEndpoint(text);
  return 0;
}
