// Client for the host's session RPC endpoint: JSON requests POSTed over HTTP(S), authenticated by a
// cookie header; only a 200 reply with the content type "application/json" is accepted, and its body is
// handed back unparsed.
//
//   rpc::Client client = rpc::NewClientWithHTTPClient({.timeout = 30s}, "https://host:8443", cookie);
//   auto body = client.CallKw(stop, "/status", {{"service", "voruziviri"}, {"session_id", id}});
//   if (!body && rpc::StatusCode(body.error()) == 404) ...
//   if (!body && errors::Is(body.error(), rpc::ErrNonOKStatus())) ...
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace rpc {

/// The settings that apply to every call of a Client. Calls go out over our own small HTTP/1.1 client
/// (post.h) rather than libcurl, which would load some thirty shared libraries into every sidecar
/// whether or not it ever polls. Their code is shared between sessions, but each one would pay its own
/// private memory for their relocated data and start-up state, and that private memory, with the
/// proportional share (PSS) of what is shared, is what a host running many sessions pays per session
/// (bench/sentrel_pss.sh).
struct ClientOptions {
  bool verify_tls = true;
  /// Limit on one call, from connecting to the end of the reply; none when unset.
  std::optional<std::chrono::milliseconds> timeout;
};

/// The body of every call.
struct Request {
  std::string Method;
  std::vector<nlohmann::json> Params;               // left out when empty
  std::map<std::string, nlohmann::json> KwParams;   // left out when empty; keys in byte order
};

/// The error object a reply may carry (decoded by callers).
struct errorResponse {
  int64_t Code = 0;
  std::string Message;
};

/// The endpoint path is empty or does not begin with "/".
const errors::Error& ErrInvalidPath();
/// Cause of every failure by status code.
const errors::Error& ErrNonOKStatus();
/// Cause of a 200 reply that is not exactly "application/json".
const errors::Error& ErrNonJSONResponse();

/// "RPC request <method> failed: <cause>" (status 0). Only this package's sentinels stay reachable as the
/// cause; a transport failure contributes its text alone, so its inner causes are not matched.
errors::Error newRPCError(const std::string& method, const errors::Error& cause);
/// "RPC request <method> failed with status code <status>", carrying the status, cause ErrNonOKStatus.
errors::Error newRPCStatusCodeError(const std::string& method, int status);
/// The HTTP status a failure carries (a non-200 reply), or 0.
int StatusCode(const errors::Error& err);

/// Encodes a request: members method, params, kwparams in this order, no spaces, "<" ">" "&" escaped as
/// \u003c \u003e \u0026, one line feed at the end.
errors::Result<std::string> EncodeRequest(const Request& request);

class Client {
 public:
  Client(ClientOptions options, std::string base_url, std::string cookie);

  /// Calls `method` (an endpoint path beginning with "/", also the "method" member) with keyword
  /// parameters. Returns the reply body unchanged.
  errors::Result<std::string> CallKw(std::stop_token stop, const std::string& method,
                                     const std::map<std::string, nlohmann::json>& kwparams) const;

  errors::Result<std::string> call(std::stop_token stop, const std::string& path, const Request& request) const;

 private:
  ClientOptions options_;
  std::string baseURL_;
  std::string cookie_;
};

Client NewClientWithHTTPClient(ClientOptions options, std::string base_url, std::string cookie);

}  // namespace rpc
