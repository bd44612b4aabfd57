// Release metadata on the CDN: fetching and decoding a channel's file, version ordering, and the
// three ways of turning a request (newest stable, newest daily, a named version) into a download.
//
//   httpclient::Client client;
//   auto d = downloader::ResolveLatestRelease(stop, client, base, downloader::kBuildArch);
//   if (d) ... d->URL, d->SHA256Hash, d->Version, d->PubDate ...
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "httpclient/client.h"
#include "liftwell/internal/downloader/url.h"

namespace downloader {

/// One record of the metadata JSON. Absent or null keys leave a member empty; other keys are ignored.
struct Release {
  std::string Version;            // "version"
  std::string PubDate;            // "pub_date"
  std::string Name;               // "name"
  std::string URL;                // "url"
  std::string Commit;             // "commit"
  std::string SHA256Hash;         // "sha256hash"
  std::string EditorBaseVersion;  // "editor_base_version"
  bool operator==(const Release&) const = default;
};

/// What to download, as resolved from metadata. SHA256Hash and PubDate are empty when unknown.
struct ResolvedDownload {
  std::string URL;
  std::string SHA256Hash;
  std::string Version;
  std::string PubDate;
  bool operator==(const ResolvedDownload&) const = default;
};

/// Fetches a release channel file ({"releases": [...]}); a missing or null "releases" is an empty list.
errors::Result<std::vector<Release>> FetchAllReleases(std::stop_token stop, httpclient::Client& client,
                                                      const std::string& url);
/// Fetches a daily channel file (one release record).
errors::Result<Release> FetchRelease(std::stop_token stop, httpclient::Client& client, const std::string& url);

/// The greatest version of the release channel (the earliest of equal ones).
errors::Result<ResolvedDownload> ResolveLatestRelease(std::stop_token stop, httpclient::Client& client,
                                                      std::string_view base, std::string_view arch);
/// Whatever the daily channel's record names, as it is.
errors::Result<ResolvedDownload> ResolveLatestDaily(std::stop_token stop, httpclient::Client& client,
                                                    std::string_view base, std::string_view arch);
/// A named version: on "release" it must be listed; on "daily" the current daily record when it
/// matches, else the predictable archive address with no digest (also when the metadata fetch fails).
errors::Result<ResolvedDownload> ResolveVersion(std::stop_token stop, httpclient::Client& client,
                                                std::string_view base, std::string_view version,
                                                std::string_view channel, std::string_view arch);

/// "YYYY.MM.R-B" read as four signed 64-bit numbers (base::SplitVersion, each field an optional sign
/// and decimal digits); ok=false when the text does not have that form.
struct ParsedVersion {
  int64_t year = 0, month = 0, release = 0, build = 0;
  bool ok = false;
};
ParsedVersion parseVersionComponents(std::string_view text);

}  // namespace downloader
