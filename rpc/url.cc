/*
 * Splits a URL by cutting pieces off one shrinking view, then derives from the pieces where a POST
 * connects and what it asks for. PostEndpointOf builds on ParseURL, so a change to the splitting
 * rules reaches the endpoints too. Neither decodes anything: Unescape belongs after the split,
 * because an escaped "/" or "?" decoded earlier would pass for a separator.
 */
#include "rpc/url.h"

namespace rpc {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSchemeName(std::string_view s) {
  if (s.empty() || !IsLetter(s[0])) return false;
  return s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
         std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Cuts `rest` at the first `mark`: what follows it is returned, without the mark.
std::optional<std::string> CutAt(std::string_view& rest, char mark) {
  const size_t at = rest.find(mark);
  // A mark with nothing after it gives an empty string instead: the query of "/p?" is present but
  // empty.
  if (at == std::string_view::npos) return std::nullopt;
  std::string after(rest.substr(at + 1));
  rest = rest.substr(0, at);
  return after;
}

}  // namespace

errors::Result<URL> ParseURL(std::string_view url) {
  URL u;
  std::string_view rest = url;
  // The fragment goes first, since a '?' behind the '#' belongs to it: "/p#f?q" has no query.
  u.fragment = CutAt(rest, '#');
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos && IsSchemeName(rest.substr(0, colon))) {
    u.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  u.query = CutAt(rest, '?');
  if (!u.scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' counts, so one inside the user part does not end it early: "u@v@h" leaves "h".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[') && authority.find(']') == std::string_view::npos) {
      return errors::Failf("missing ']' in host");
    }
    u.has_authority = true;
    u.authority = authority;
  }
  u.path = rest;
  return u;
}

errors::Result<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie within the text: for "%4" the index 2 is not below the size 2, and -1
    // marks the escape as bad.
    const int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return errors::Failf("invalid URL escape \"{}\"", text.substr(i, 3));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

errors::Result<PostEndpoint> PostEndpointOf(std::string_view url) {
  // The scheme is judged first, as written: a URL of another scheme is refused whatever else it holds.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return errors::Failf("unsupported protocol scheme in {}", url);
  }
  const URL u = TRY(ParseURL(url));
  PostEndpoint e;
  e.tls = u.scheme == "https";
  e.host_field = u.authority;
  e.target = u.path.empty() ? "/" : u.path;
  if (u.query) e.target += "?" + *u.query;
  if (u.fragment) e.target += "#" + *u.fragment;
  const std::string& authority = u.authority;
  if (authority.starts_with('[')) {
    // ParseURL has already refused an unclosed '[', so the search succeeds. In "[::1]:8080"
    // `close` is 4: the host is the 3 characters from index 1, and the port starts at 6.
    const size_t close = authority.find(']');
    e.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') e.port = authority.substr(close + 2);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    e.host = authority.substr(0, colon);
    e.port = authority.substr(colon + 1);
  } else {
    e.host = authority;
  }
  if (e.host.empty()) return errors::Failf("no host in request URL");
  if (e.port.empty()) e.port = e.tls ? "443" : "80";
  return e;
}

}  // namespace rpc
