// sentrel's own answers (errors, redirects, the teardown's word) as plain records, and their bytes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sentrel {

struct Reply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool errorHeaders = true;  // the standard error reply's nosniff header
};

/// "<text>\n" with the error headers.
Reply standardError(unsigned status, std::string text);
/// The 503 of a child that cannot answer: "<message>\n".
Reply childUnavailable(std::string message);

/// The whole reply as HTTP/1.1 bytes; a HEAD request gets the head only.
std::string serializeReply(const Reply& r, bool keepAlive, bool headRequest);

}  // namespace sentrel
