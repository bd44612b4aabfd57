// The request gate's checks that need no server: the token comparison, the path allow-list and the
// handling of request paths (percent-decoding, cleaning, escaping).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel {

/// The header that carries the shared token, and the host's teardown path.
inline constexpr std::string_view kTokenHeader = "X-Sentrel-Token";
inline constexpr std::string_view kTeardownPath = "/__sentrel/teardown";

/// True when `presented` (the first token header's value, empty when absent) equals `token`. The
/// work depends only on the length, never on where the first difference lies.
bool validToken(std::string_view presented, std::string_view token);

/// True when `path` (percent-decoded, no query) is matched as a whole by one of `patterns`, or when
/// there are no patterns. A malformed pattern matches nothing.
bool pathAllowed(std::string_view path, const std::vector<std::string>& patterns);

/// The percent-decoded form of a request path, or nullopt when an escape is malformed.
std::optional<std::string> decodePath(std::string_view raw);

/// The clean form a request router redirects to: a leading "/", no repeated slashes, no "." or ".."
/// segments, the trailing slash kept.
std::string cleanPath(std::string_view path);

/// A decoded path escaped again for a Location header.
std::string escapePath(std::string_view path);

}  // namespace sentrel
