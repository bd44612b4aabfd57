#include "sentrel/router.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>

#include "sentrel/auth.h"

namespace sentrel {

namespace {

Route refuse(unsigned status, std::string body, bool errorHeaders) {
  Route r;
  r.reply = Reply{status, std::move(body), {}, errorHeaders};
  r.close = true;
  return r;
}

Route badRequest() { return refuse(400, "400 Bad Request", false); }

enum class Codings { kNone, kChunked, kUnclear, kUnsupported };

// The transfer codings of a request. Chunked must be the final one, and come once: otherwise the
// body's end is unknown, and the bytes after the head would be read as another request. Codings
// before it (gzip, ...) are not decoded here, and the child would take the coded bytes for the body
// itself: such requests are refused as not implemented.
Codings transferCodings(const Head& req) {
  auto te = req.joined("Transfer-Encoding");
  if (!te) return Codings::kNone;
  auto items = listItems(*te);
  const auto chunked = [](std::string_view c) { return boost::beast::iequals(c, "chunked"); };
  if (items.empty() || !chunked(items.back())) return Codings::kUnclear;
  if (items.size() == 1) return Codings::kChunked;
  if (std::any_of(items.begin(), items.end() - 1, chunked)) return Codings::kUnclear;
  return Codings::kUnsupported;
}

// The path-and-query part of an origin-form or absolute-form target; nullopt for other forms.
std::optional<std::string_view> originForm(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && boost::beast::iequals(target.substr(0, scheme.size()), scheme)) {
      size_t slash = target.find_first_of("/?", scheme.size());
      if (slash == std::string_view::npos) return std::string_view("/");
      return target.substr(slash);
    }
  }
  if (target.starts_with('/')) return target;
  return std::nullopt;
}

std::string escapeBackslashes(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c == '\\') out += "%5C";
    else out += c;
  }
  return out;
}

}  // namespace

Route routeRequest(const Head& req) {
  if (req.verb == http::verb::connect) {
    // A session child is not a tunnel.
    return refuse(405, "method not allowed\n", true);
  }
  switch (transferCodings(req)) {
    case Codings::kUnclear: return badRequest();
    case Codings::kUnsupported: return refuse(501, "501 Not Implemented", false);
    case Codings::kNone:
    case Codings::kChunked: break;
  }
  // A fragment never travels in a request; a raw "#" would let the gate and the child read
  // different paths.
  if (req.target.find('#') != std::string::npos) return badRequest();
  auto origin = originForm(req.target);
  if (!origin) return badRequest();
  size_t q = origin->find('?');
  std::string_view rawPath = origin->substr(0, q);
  if (rawPath.empty()) rawPath = "/";  // "http://host?x" has the empty path
  std::string_view query = q == std::string_view::npos ? std::string_view{} : origin->substr(q + 1);
  auto decoded = decodePath(rawPath);
  if (!decoded) return badRequest();

  Route r;
  r.logPath = std::string(rawPath);
  if (!query.empty()) r.logPath += "?" + std::string(query);
  std::string clean = cleanPath(*decoded);
  if (clean != *decoded) {
    std::string location = escapePath(clean);
    if (!query.empty()) location += "?" + std::string(query);
    r.reply = Reply{301, "", {{"Location", location}}, false};
    if (req.verb == http::verb::get || req.verb == http::verb::head)
      r.reply.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
    return r;
  }
  r.path = std::move(*decoded);
  r.kind = r.path == kTeardownPath ? Route::Kind::kTeardown : Route::Kind::kProxy;
  r.forwardTarget = escapeBackslashes(rawPath);
  if (q != std::string_view::npos) r.forwardTarget += "?" + std::string(query);
  return r;
}

}  // namespace sentrel
