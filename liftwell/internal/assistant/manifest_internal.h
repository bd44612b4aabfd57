// The pieces of the manifest code that its tests and fuzz target reach past FetchManifest and
// FetchReleaseHistory: parsing a body, the one GET both fetches make, and the message of a manifest
// without versions.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "httpclient/client.h"
#include "liftwell/internal/assistant/manifest.h"

namespace assistant {

/// Parses the bodies as FetchManifest/FetchReleaseHistory do, for `source`.
errors::Result<Manifest> parseManifest(std::string_view source, std::string_view body);
errors::Result<ReleaseHistory> parseReleaseHistory(std::string_view source, std::string_view body);

/// One GET of `url` (`timeLimit` for everything), at most kManifestSizeLimit bytes, body returned whole.
errors::Result<std::string> fetchJSON(std::stop_token stop, httpclient::Client& client, std::string_view url,
                                      std::chrono::milliseconds timeLimit = kManifestTimeLimit);

/// `<url> has no "versions" object`.
errors::Error missingVersionsError(std::string_view url);

}  // namespace assistant
