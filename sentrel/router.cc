#include "sentrel/router.h"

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

// Chunked must be the final coding of a request that names any: otherwise the body's end is
// unknown, and the bytes after the head would be read as another request.
bool framingUnclear(const Head& req) {
  auto te = req.joined("Transfer-Encoding");
  if (!te) return false;
  auto items = listItems(*te);
  return items.empty() || !boost::beast::iequals(items.back(), "chunked");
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
  if (framingUnclear(req)) return badRequest();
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
