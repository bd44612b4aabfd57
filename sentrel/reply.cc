/*
 * Fills Reply records with newline-ended text and writes any such record out as one string, with
 * the body's framing always given by its length.
 */
#include "sentrel/reply.h"

#include <ostream>

#include <boost/beast/http/status.hpp>

namespace sentrel {

Reply standardError(unsigned status, std::string text) { return Reply{status, std::move(text) + "\n", {}, true}; }

Reply childUnavailable(std::string message) { return Reply{503, std::move(message) + "\n", {}, false}; }

std::string serializeReply(const Reply& r, bool keepAlive, bool headRequest) {
  namespace http = boost::beast::http;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " ";
  out += std::string(http::obsolete_reason(http::int_to_status(r.status)));
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  if (r.errorHeaders) out += "X-Content-Type-Options: nosniff\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  // Counts the body even when a HEAD request leaves it out, so "no\n" gives 3 either way.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  // Nothing is written for a kept connection, as HTTP/1.1 persists by default.
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headRequest) out += r.body;
  return out;
}

}  // namespace sentrel
