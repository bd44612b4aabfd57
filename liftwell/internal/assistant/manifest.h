// The manifest (for each protocol, the package version offered now) and the release history (for each
// protocol, every published version), fetched from the CDN as JSON.
//
//   auto m = assistant::FetchManifest(stop, client, manifestURL);
//   if (!m) return errors::Fail(m.error());
//   auto entry = m->EntryFor(bundled.Protocol);     // validated; SHA256 in lower case
//
// Entries stay as parsed JSON values until a lookup reaches them, so one malformed entry only spoils the
// lookups that need it. Member names of an entry and the top-level "versions" match without regard to
// letter case (an exact match wins); protocol names match exactly.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "httpclient/client.h"

namespace assistant {

/// The largest manifest or release history accepted, in bytes.
inline constexpr uint64_t kManifestSizeLimit = 8388608;
/// The limit on one whole fetch: connection, headers and body.
inline constexpr std::chrono::seconds kManifestTimeLimit{60};

/// One published package.
struct ManifestEntry {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string PromotedAt;

  /// Checks version, https URL and digest, naming the entry `name` in messages; lower-cases SHA256.
  errors::Status validate(std::string_view name);
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

/// Decodes one raw entry (an object, or null for an empty entry).
errors::Result<ManifestEntry> decodeEntry(const nlohmann::ordered_json& raw);

struct Manifest {
  std::string source;                                     // the URL it came from
  std::map<std::string, nlohmann::ordered_json> versions;  // protocol -> raw entry

  /// The validated entry offered for `protocol`.
  errors::Result<ManifestEntry> EntryFor(std::string_view protocol) const;
};

struct ReleaseHistory {
  std::string source;                                                   // the URL it came from
  std::map<std::string, std::vector<nlohmann::ordered_json>> versions;  // protocol -> raw entries

  struct Found {
    ManifestEntry entry;
    std::string protocol;  // where it was found; may differ from the one asked for
  };
  /// The entry for `version`, searched under `protocol` first, then under the other protocols in byte
  /// order.
  errors::Result<Found> Find(std::string_view version, std::string_view protocol) const;
  /// The valid entries of `protocol` in document order (invalid ones skipped).
  std::vector<ManifestEntry> Versions(std::string_view protocol) const;
  /// "none", "a, b, c" or the first ten and ", ...".
  std::string describeVersions(std::string_view protocol) const;
};

errors::Result<Manifest> FetchManifest(std::stop_token stop, httpclient::Client& client, std::string_view url);
errors::Result<ReleaseHistory> FetchReleaseHistory(std::stop_token stop, httpclient::Client& client,
                                                   std::string_view url);

}  // namespace assistant
