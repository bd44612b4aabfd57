// The pieces of the release metadata code that the rest of the package and its tests and fuzz target
// use; everything else goes through metadata.h.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "httpclient/client.h"
#include "liftwell/internal/downloader/metadata.h"
#include "liftwell/internal/downloader/url.h"

namespace downloader {

/// Decodes one JSON value from the start of `body` (anything after it is ignored).
errors::Result<std::vector<Release>> decodeAllReleases(std::string_view body);
errors::Result<Release> decodeRelease(std::string_view body);

/// The version order: year, month, release and build compared as numbers, in that order.
bool versionGreater(const ParsedVersion& a, const ParsedVersion& b);
/// The record with the greatest parseable version, the earliest of equal ones; none when none parses.
std::optional<Release> findLatestRelease(const std::vector<Release>& releases);
/// The first record whose version equals `version` byte for byte.
std::optional<Release> findVersion(const std::vector<Release>& releases, std::string_view version);
errors::Result<ResolvedDownload> resolveRelease(std::stop_token stop, httpclient::Client& client,
                                                std::string_view base, std::string_view version,
                                                std::string_view arch);
errors::Result<ResolvedDownload> resolveLatestOrFallback(std::stop_token stop, httpclient::Client& client,
                                                         std::string_view base, std::string_view version,
                                                         const Channel& channel, std::string_view arch);

/// Checks that a URL can be put on the wire: "parse <quoted url>: invalid control character in URL".
errors::Status validateRequestURL(std::string_view url);

}  // namespace downloader
