// URLs as the session RPC reads them: split into their parts one way, for the client's requests and
// for the addresses a sidecar is configured with.
//
//   auto u = rpc::ParseURL("https://user@host:8443/a%20b?x=1#top");
//   // u->scheme "https", u->authority "host:8443" (the user part left out), u->path "/a%20b",
//   // u->query "x=1", u->fragment "top"
//   auto path = rpc::Unescape(u->path);             // "/a b"
//   auto to = rpc::PostEndpointOf("http://[::1]:8080/status");
//   // to->host "::1", to->port "8080", to->host_field "[::1]:8080", to->target "/status"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace rpc {

struct URL {
  std::string scheme;      // before the first ':' when that is a scheme name (a letter, then letters,
                           // digits, '+', '-', '.'); else empty
  bool has_authority = false;  // "//" follows the scheme
  std::string authority;   // after "//" up to the path: host[:port], the user part left out
  std::string path;        // as written, escapes kept
  std::optional<std::string> query;     // after the first '?' (before any '#'), without it
  std::optional<std::string> fragment;  // after the first '#', without it
};

/// Splits `url` into its parts; nothing is decoded. The one error: an authority that opens '[' and
/// never closes it ("missing ']' in host").
errors::Result<URL> ParseURL(std::string_view url);

/// Decodes the %XX escapes of `text`. Error: invalid URL escape "%zz" (the escape as written, up to
/// three bytes).
errors::Result<std::string> Unescape(std::string_view text);

/// Where a POST to an http:// or https:// URL goes, and what its request says.
struct PostEndpoint {
  bool tls = false;
  std::string host;        // to look up or an address; without brackets
  std::string port;        // the URL's, else 80 or 443
  std::string host_field;  // the Host field: the authority as written
  std::string target;      // the request target: everything after the authority, "/" when empty
};

/// The endpoint of an RPC URL. Errors: "unsupported protocol scheme in <url>", "missing ']' in host",
/// "no host in request URL".
errors::Result<PostEndpoint> PostEndpointOf(std::string_view url);

}  // namespace rpc
