// The HTTP(S) client of liftwell's downloads, metadata and manifests. (sentrel's session RPC calls go
// through rpc/'s own small HTTP/1.1 client instead, which keeps libcurl out of the sidecar.)
//
// Built on libcurl. The status and headers are handed to the caller before the body, and the body is
// streamed to the caller in chunks; nothing is buffered whole unless the caller asks (Fetch).
//
//   httpclient::Client client;                       // keeps its connections for reuse
//   httpclient::Request req{.url = url, .stop = token};
//   httpclient::Handlers h{
//       .on_headers = [&](const httpclient::Response& r) -> errors::Status { ... },
//       .on_data = [&](std::string_view chunk) -> errors::Status { ... }};
//   errors::Result<httpclient::Response> r = client.Do(req, h);
//
// Settings that follow the environment: HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper or lower case,
// upper case first); SSL_CERT_FILE and SSL_CERT_DIR replace the system trust file and directory.
// Redirects are followed, at most 10. HTTP/2 is used where a TLS server offers it. Connections have a
// 30 s connect limit (name lookup, TCP and TLS together) and a 10 s limit on the TLS handshake.
//
// A Client is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  Headers headers;             // sent as given; nothing else is added (no user agent, no content type)
  std::optional<std::string> body;
  /// Longest wait from sending the request (or following a redirect) until the response headers.
  std::chrono::milliseconds header_timeout{30000};
  /// Optional limit on the whole exchange, body included.
  std::optional<std::chrono::milliseconds> total_timeout;
  /// Optional limit on the time without body bytes once the headers have arrived (the time between
  /// the headers and the first byte counts). Reported as ErrIdleTimeout().
  std::optional<std::chrono::milliseconds> idle_timeout;
  bool verify_tls = true;
  std::stop_token stop;
  /// Longest wait for a connection: name lookup, TCP and TLS handshakes together.
  std::chrono::milliseconds connect_timeout{30000};
  /// Longest TLS handshake of the first connection, counted once TCP is connected (for https).
  std::chrono::milliseconds tls_handshake_timeout{10000};
};

struct Response {
  int status = 0;
  Headers headers;        // of the final response, in arrival order, names as sent
  std::string url;        // the final URL after redirects
  std::optional<uint64_t> content_length;
  /// The first value of a header, matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Handlers {
  /// Called once with the final response's status and headers, before any body byte.
  /// An error aborts the exchange and is returned from Do unchanged.
  std::function<errors::Status(const Response&)> on_headers;
  /// Called with each piece of the body as it arrives. An error aborts and is returned unchanged.
  std::function<errors::Status(std::string_view)> on_data;
  /// Body progress: bytes so far and the total when known. Called often; keep it cheap.
  std::function<void(uint64_t received, std::optional<uint64_t> total)> on_progress;
};

// A stop token that fired ends the exchange with errors::ErrCanceled() ("context canceled"), the one
// all layers share.
/// The response headers did not arrive within header_timeout ("timeout awaiting response headers").
const errors::Error& ErrHeaderTimeout();
/// No body bytes arrived within idle_timeout.
const errors::Error& ErrIdleTimeout();
/// The TLS handshake did not finish within tls_handshake_timeout ("TLS handshake timeout").
const errors::Error& ErrTLSHandshakeTimeout();
/// The whole exchange exceeded total_timeout ("request timeout exceeded").
const errors::Error& ErrTotalTimeout();

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  /// Performs one exchange. Returns the final response once the body has been delivered completely,
  /// or an error: a transport failure (message in the form `<Method> "<url>": <cause>`, for example
  /// `Get "https://x/y": timeout awaiting response headers`, with the sentinel as cause where one
  /// applies), or the error a handler returned (unchanged). A body cut short is an error.
  errors::Result<Response> Do(const Request& request, const Handlers& handlers);

  /// Convenience: the whole body in memory, at most `max_body` bytes (one more is an error
  /// "response body exceeds <max_body> bytes"). The response is returned whatever its status.
  struct FullResponse {
    Response response;
    std::string body;
  };
  errors::Result<FullResponse> Fetch(const Request& request, uint64_t max_body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpclient
