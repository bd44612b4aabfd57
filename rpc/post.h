// A small blocking HTTP/1.1 POST over plain TCP or TLS, for the session RPC: one request per connection,
// the reply's status and content type judged before its body is read, a limit on the whole exchange, and
// a stop token that aborts it at once. Runs on the calling thread: the address (url.h), the connection
// (dial.h), the bytes over TCP or TLS (channel.h), the reply (reply_reader.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace rpc {

/// The largest reply body read: the session RPC's replies are small objects, and a larger one is
/// refused (when its length is announced, before any of it is read) rather than held in memory.
inline constexpr std::uint64_t kReplyLimit = 1024 * 1024;

struct PostRequest {
  std::string url;  // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, besides Host and Content-Length
  std::string body;
  bool verify_tls = true;  // trust: the system store, or SSL_CERT_FILE / SSL_CERT_DIR when set
  std::optional<std::chrono::milliseconds> timeout;
  std::stop_token stop;
  std::uint64_t reply_limit = kReplyLimit;
};

/// Judges the status and the Content-Type value (empty when absent); an error ends the exchange
/// without reading the body and is returned unchanged.
using ReplyCheck = std::function<errors::Status(int status, const std::string& content_type)>;

/// The reply body, or an error: `Post "<url>": <cause>` for transport failures and time-outs, or the
/// check's error.
errors::Result<std::string> Post(const PostRequest& request, const ReplyCheck& check);

/// The error behind a time-out.
const errors::Error& ErrTimeout();
// A stop ends the call with errors::ErrCanceled(), the one all layers share.

}  // namespace rpc
