/*
 * Turns release metadata on the CDN into the URL, digest, version and date of one download. A
 * resolver builds the metadata address, FetchMetadata reads the body of a 200 answer up to the end
 * of its first JSON value, and the decoders turn it into Release records. The stable channel then
 * picks a record by version, while the daily channel takes its single record or, for a named
 * version, may fall back to a constructed address. Errors gain context on the way up, so a message
 * reads from the outermost step to the cause. Version order compares numbers, but lookup compares
 * text.
 */
#include "liftwell/internal/downloader/metadata.h"
#include "liftwell/internal/downloader/metadata_internal.h"

#include <charconv>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/version_fields.h"

namespace downloader {
namespace {

using nlohmann::json;

// Metadata files are small; the cap only keeps a misbehaving server from filling memory.
constexpr uint64_t kMaxMetadataBytes = 64ull << 20;

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::null: return "null";
    default: return "number";
  }
}

// nlohmann's messages start with a bracketed exception id that means nothing to an administrator.
std::string JsonMessage(const std::exception& e) {
  std::string m = e.what();
  if (m.starts_with("[json.exception.")) {
    // Turns "[json.exception.parse_error.101] parse error ..." into "parse error ..."; without a
    // closing "] " the message stays whole.
    if (auto end = m.find("] "); end != std::string::npos) m.erase(0, end + 2);
  }
  return m;
}

errors::Result<json> FirstValue(std::string_view body) {
  // Deeper documents would overflow the stack when the parsed value is copied or destroyed.
  RETURN_IF_ERROR(base::CheckJSONDepth(body));
  // The parser throws on malformed input; callers handle results, not exceptions, so the exception
  // is converted here.
  try {
    std::istringstream in{std::string(body)};
    json v;
    in >> v;  // reads one value; what follows it is left unread
    return v;
  } catch (const std::exception& e) {
    return errors::Failf("{}", JsonMessage(e));
  }
}

errors::Result<Release> ReleaseFrom(const json& v, std::string_view where) {
  Release r;
  // A null record counts as an empty one, just as a null member below counts as an empty string.
  if (v.is_null()) return r;
  if (!v.is_object()) return errors::Failf("cannot decode {} into {}", KindName(v), where);
  // Keys match by exact case. A new member of Release needs a row here to be read.
  const std::pair<const char*, std::string Release::*> members[] = {
      {"version", &Release::Version},   {"pub_date", &Release::PubDate},
      {"name", &Release::Name},         {"url", &Release::URL},
      {"commit", &Release::Commit},     {"sha256hash", &Release::SHA256Hash},
      {"editor_base_version", &Release::EditorBaseVersion}};
  for (const auto& [key, member] : members) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    // No conversion is tried: {"version":5} is an error, and in a release list it fails the whole
    // list.
    if (!it->is_string()) {
      return errors::Failf("cannot decode {} into the text member \"{}\" of {}", KindName(*it), key, where);
    }
    r.*member = it->get<std::string>();
  }
  return r;
}

// GET the URL and hand back the body of a 200 answer, up to the end of its first JSON value; the
// messages are those of both fetches.
errors::Result<std::string> FetchMetadata(std::stop_token stop, httpclient::Client& client, const std::string& url) {
  if (auto st = validateRequestURL(url); !st) {
    return errors::Fail(st.error(), "failed to create metadata request");
  }
  // Handler errors come back from the client unchanged; these two end the exchange on purpose.
  const errors::Error bad_status("metadata status");
  // The handlers end the exchange with one of these two errors, and SameAs below recognises it by
  // identity, not by text.
  const errors::Error enough("first value complete");
  int status = 0;
  std::string body;
  // Reading stops once the first value is complete: what follows it is never needed, and a server
  // that keeps the connection open after it must not hold the fetch up. The nesting is checked when
  // the body is decoded.
  base::JSONScanner scanner(base::kNoJSONDepthLimit);
  httpclient::Handlers h;
  h.on_headers = [&](const httpclient::Response& r) -> errors::Status {
    status = r.status;
    if (status != 200) return errors::Fail(bad_status);
    return errors::Ok();
  };
  h.on_data = [&](std::string_view chunk) -> errors::Status {
    // Checked before the append, so the body never grows past the cap; exactly 64 MiB still
    // passes.
    if (body.size() + chunk.size() > kMaxMetadataBytes) {
      return errors::Failf("metadata body exceeds {} bytes", kMaxMetadataBytes);
    }
    body.append(chunk);
    // The chunk may run on past the value, which FirstValue ignores. A scan error does not end the
    // fetch; malformed text is left for the decoder to report.
    if (auto ended = scanner.Feed(chunk); ended && *ended) return errors::Fail(enough);
    return errors::Ok();
  };
  auto r = client.Do({.url = url, .stop = stop}, h);
  if (!r && r.error().SameAs(bad_status)) {
    return errors::Fail(errors::New("metadata request failed: HTTP {} from {}", status, url).WithHTTPStatus(status));
  }
  // Stopping on purpose counts as success. So does a body that simply ends, even if its value is
  // incomplete; the decoder has to catch that.
  if (!r && !r.error().SameAs(enough)) {
    return errors::Fail(r.error(), "failed to fetch metadata");
  }
  return body;
}

// Accepts an optional sign and at least one decimal digit, and does not write to the output when
// it returns false.
bool ParseInt64(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Accumulate as a negative number so that the most negative value still fits.
  int64_t v = 0;
  for (char c : s) {
    const int d = c - '0';
    // Tests whether v * 10 - d would drop below the minimum, without computing it. With v =
    // -922337203685477580, d = 8 gives a bound equal to v and the result is exactly the minimum; d
    // = 9 gives -922337203685477579, v lies below it and the text is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so 9223372036854775808 is refused without its minus
    // sign; negating it would overflow.
    if (v == std::numeric_limits<int64_t>::min()) return false;
    v = -v;
  }
  out = v;
  return true;
}

// Filled by position in ResolvedDownload's order; as the members are all strings, a swap would
// still compile.
ResolvedDownload FromRelease(const Release& r) { return {r.URL, r.SHA256Hash, r.Version, r.PubDate}; }

}  // namespace

errors::Status validateRequestURL(std::string_view url) {
  // Unsigned, because bytes from 0x80 up would be negative where char is signed and would count as
  // control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return errors::Failf("parse \"{}\": invalid control character in URL", url);
  }
  return errors::Ok();
}

errors::Result<std::vector<Release>> decodeAllReleases(std::string_view body) {
  const json v = TRY(FirstValue(body));
  std::vector<Release> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return errors::Failf("cannot decode {} into the release list object", KindName(v));
  auto it = v.find("releases");
  // Not an error here; ResolveLatestRelease reports an empty list in its own words.
  if (it == v.end() || it->is_null()) return out;
  if (!it->is_array()) return errors::Failf("cannot decode {} into the member \"releases\"", KindName(*it));
  out.reserve(it->size());
  for (const json& item : *it) out.push_back(TRY(ReleaseFrom(item, "a release record")));
  return out;
}

errors::Result<Release> decodeRelease(std::string_view body) {
  const json v = TRY(FirstValue(body));
  return ReleaseFrom(v, "a release record");
}

errors::Result<std::vector<Release>> FetchAllReleases(std::stop_token stop, httpclient::Client& client,
                                                      const std::string& url) {
  const std::string body = TRY(FetchMetadata(stop, client, url));
  auto list = decodeAllReleases(body);
  // Adds context to decoding failures; fetch errors have already left through TRY with the context
  // FetchMetadata gave them.
  if (!list) return errors::Fail(list.error(), "failed to parse metadata JSON");
  return list;
}

errors::Result<Release> FetchRelease(std::stop_token stop, httpclient::Client& client, const std::string& url) {
  const std::string body = TRY(FetchMetadata(stop, client, url));
  auto rel = decodeRelease(body);
  if (!rel) return errors::Fail(rel.error(), "failed to parse metadata JSON");
  return rel;
}

ParsedVersion parseVersionComponents(std::string_view text) {
  const auto fields = base::SplitVersion(text);
  ParsedVersion p;
  if (!fields || !ParseInt64(fields->year, p.year) || !ParseInt64(fields->month, p.month) ||
      !ParseInt64(fields->release, p.release) || !ParseInt64(fields->build, p.build)) {
    // A fresh value, because p may already hold the fields that parsed before the bad one.
    return ParsedVersion{};
  }
  p.ok = true;
  return p;
}

// The first differing field decides: 2026.02.0-1 beats 2026.01.3-99 on the month. Equal numbers
// give false both ways, which findLatestRelease needs for ties.
bool versionGreater(const ParsedVersion& a, const ParsedVersion& b) {
  if (a.year != b.year) return a.year > b.year;
  if (a.month != b.month) return a.month > b.month;
  if (a.release != b.release) return a.release > b.release;
  return a.build > b.build;
}

std::optional<Release> findLatestRelease(const std::vector<Release>& releases) {
  const Release* best = nullptr;
  ParsedVersion best_v;
  for (const Release& r : releases) {
    const ParsedVersion v = parseVersionComponents(r.Version);
    if (!v.ok) continue;
    // A strict comparison keeps the earlier record on a tie. The pointer stays valid because the
    // list is not changed, and the caller gets a copy.
    if (best == nullptr || versionGreater(v, best_v)) {
      best = &r;
      best_v = v;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<Release> findVersion(const std::vector<Release>& releases, std::string_view version) {
  for (const Release& r : releases) {
    // Text, not numbers: 2026.2.0-109 does not find 2026.02.0-109, although versionGreater ranks
    // neither above the other.
    if (r.Version == version) return r;
  }
  return std::nullopt;
}

errors::Result<ResolvedDownload> ResolveLatestRelease(std::stop_token stop, httpclient::Client& client,
                                                      std::string_view base, std::string_view arch) {
  const std::string url = TRY(MetadataURL(base, Channel("release"), arch));
  auto list = FetchAllReleases(stop, client, url);
  if (!list) {
    return errors::Fail(list.error(), "failed to fetch stable release metadata");
  }
  if (list->empty()) return errors::Failf("no stable releases available in metadata");
  auto latest = findLatestRelease(*list);
  if (!latest) return errors::Failf("no parseable versions in release metadata");
  return FromRelease(*latest);
}

errors::Result<ResolvedDownload> ResolveLatestDaily(std::stop_token stop, httpclient::Client& client,
                                                    std::string_view base, std::string_view arch) {
  const std::string url = TRY(MetadataURL(base, Channel("daily"), arch));
  auto rel = FetchRelease(stop, client, url);
  if (!rel) return errors::Fail(rel.error(), "failed to fetch latest daily metadata");
  // The version is not parsed, so an empty or odd one passes through.
  return FromRelease(*rel);
}

errors::Result<ResolvedDownload> ResolveVersion(std::stop_token stop, httpclient::Client& client,
                                                std::string_view base, std::string_view version,
                                                std::string_view channel, std::string_view arch) {
  if (channel == "daily") return resolveLatestOrFallback(stop, client, base, version, Channel("daily"), arch);
  if (channel == "release") return resolveRelease(stop, client, base, version, arch);
  return errors::Failf("unknown channel: {}", channel);
}

errors::Result<ResolvedDownload> resolveRelease(std::stop_token stop, httpclient::Client& client,
                                                std::string_view base, std::string_view version,
                                                std::string_view arch) {
  const std::string url = TRY(MetadataURL(base, Channel("release"), arch));
  auto list = FetchAllReleases(stop, client, url);
  if (!list) return errors::Fail(list.error(), "failed to fetch release metadata");
  auto found = findVersion(*list, version);
  // A version that is not listed fails; no archive address is constructed for this channel.
  if (!found) return errors::Failf("version {} not found in release metadata", version);
  return FromRelease(*found);
}

errors::Result<ResolvedDownload> resolveLatestOrFallback(std::stop_token stop, httpclient::Client& client,
                                                         std::string_view base, std::string_view version,
                                                         const Channel& channel, std::string_view arch) {
  // A failure to build this address is returned, unlike a failed fetch below.
  const std::string url = TRY(MetadataURL(base, channel, arch));
  // The daily file names only the newest build. Older builds lie at their predictable address and
  // have no published digest; a failed fetch leads there too, and the download itself tells whether
  // the build exists.
  if (auto rel = FetchRelease(stop, client, url); rel && rel->Version == version) return FromRelease(*rel);
  const std::string archive = TRY(ConstructCDNURL(base, version, channel, arch));
  return ResolvedDownload{archive, "", std::string(version), ""};
}

}  // namespace downloader
