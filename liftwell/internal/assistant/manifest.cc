/*
 * Downloads the manifest and the release history and turns them into entries that callers can look
 * up by protocol or version. A fetch checks the URL, collects the body under a size limit, and
 * hands it to a parser that checks only the outer structure. Individual entries stay as raw JSON
 * and are decoded and validated at lookup, so one bad entry does not spoil the others. Member
 * names match without regard to ASCII letter case, with an exact match preferred.
 */
#include "liftwell/internal/assistant/manifest.h"
#include "liftwell/internal/assistant/manifest_internal.h"

#include <algorithm>

#include "base/quote.h"
#include "httpclient/url_check.h"
#include "liftwell/internal/assistant/store_util.h"

namespace assistant {

using nlohmann::ordered_json;

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z by hand, so the result does not depend on the locale; other bytes have to be
    // identical.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member of `obj` named `key`: the exact name when present, else the last member whose name
// differs only in letter case. nullptr when there is none.
const ordered_json* findMember(const ordered_json& obj, std::string_view key) {
  // The result points into obj and is valid only while that document lives. Looking up "url" among
  // "URL" and "Url" gives whichever comes last, but a member spelled "url" beats both.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  const ordered_json* found = nullptr;
  for (const auto& [name, value] : obj.items())
    if (equalFoldASCII(name, key)) found = &value;
  return found;
}

std::string typeName(const ordered_json& v) { return v.type_name(); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Errors that the response handlers return to stop the exchange early; recognised by identity.
const errors::Error& errNotOK() {
  // One object for the whole process, so fetchJSON can tell its own early stop from a transport
  // failure by comparing against it.
  static const errors::Error e = errors::New("unexpected HTTP status");
  return e;
}
const errors::Error& errTooLarge() {
  static const errors::Error e = errors::New("response too large");
  return e;
}

// The "versions" member of a fetched document, or nullptr when it is missing (absent or null).
// Fails when the top-level value is not an object (null counts as an object without members).
errors::Result<const ordered_json*> versionsMember(const ordered_json& doc) {
  // There are three outcomes: an error for a wrong type, nullptr for a missing member, and
  // otherwise a pointer into doc, which the caller has to keep alive while using it.
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return errors::Failf("cannot decode a JSON {} as an object", typeName(doc));
  const ordered_json* v = findMember(doc, "versions");
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return errors::Failf("cannot decode a JSON {} as the \"versions\" object", typeName(*v));
  return v;
}

errors::Error notValidJSON(std::string_view source, const errors::Error& cause) {
  return errors::Annotate(cause, "{} is not valid JSON", source);
}

}  // namespace

errors::Error missingVersionsError(std::string_view url) {
  return errors::New(fmt::format("{} has no \"versions\" object", url));
}

// Besides checking, this rewrites SHA256 in lower case, so it needs a modifiable entry. `name`
// only labels the entry in messages.
errors::Status ManifestEntry::validate(std::string_view name) {
  if (Version.empty()) return errors::Failf("{} has no version", name);
  if (!URL.starts_with("https://")) return errors::Failf("{} has no https URL: {}", name, base::Quote(URL));
  // An even number of hexadecimal digits that decodes to exactly 32 bytes.
  if (SHA256.size() != 64 || !std::all_of(SHA256.begin(), SHA256.end(), isHex))
    return errors::Failf("{} has no valid sha256", name);
  // Reached only after the digest passed, so every valid entry carries one spelling of it.
  std::transform(SHA256.begin(), SHA256.end(), SHA256.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return errors::Ok();
}

errors::Result<ManifestEntry> decodeEntry(const ordered_json& raw) {
  ManifestEntry e;
  // null gives an entry with empty fields, which validate then refuses for having no version.
  if (raw.is_null()) return e;
  if (!raw.is_object()) return errors::Failf("cannot decode a JSON {} as an entry", typeName(raw));
  struct Field {
    std::string_view key;
    std::string* out;
  };
  for (Field f : {Field{"version", &e.Version}, Field{"url", &e.URL}, Field{"sha256", &e.SHA256},
                  Field{"promotedAt", &e.PromotedAt}}) {
    const ordered_json* v = findMember(raw, f.key);
    // An absent or null member leaves its field empty. Whether that matters is decided by
    // validate, which does not look at PromotedAt.
    if (v == nullptr || v->is_null()) continue;
    // One member of the wrong type fails the whole entry, even the optional "promotedAt".
    if (!v->is_string()) return errors::Failf("cannot decode a JSON {} as the text {}", typeName(*v), base::Quote(f.key));
    *f.out = v->get<std::string>();
  }
  return e;
}

errors::Result<ManifestEntry> Manifest::EntryFor(std::string_view protocol) const {
  auto it = versions.find(std::string(protocol));
  if (it == versions.end())
    return errors::Failf("the manifest at {} offers no Vexla Assistant for protocol {}", source, protocol);
  // Only the requested protocol's entry is decoded here, so a malformed entry for another protocol
  // does no harm.
  auto entry = decodeEntry(it->second);
  if (!entry) {
    return errors::Fail(entry.error(), "the manifest entry for protocol {} is not an object", protocol);
  }
  RETURN_IF_ERROR(entry->validate(fmt::format("the manifest entry for protocol {}", protocol)));
  return entry;
}

std::vector<ManifestEntry> ReleaseHistory::Versions(std::string_view protocol) const {
  std::vector<ManifestEntry> out;
  auto it = versions.find(std::string(protocol));
  if (it == versions.end()) return out;
  for (const auto& raw : it->second) {
    auto e = decodeEntry(raw);
    // Releases that do not decode or validate are skipped without an error, unlike in Find, which
    // reports a matching release that is invalid. The message text is thrown away, so a plain
    // label will do.
    if (e && e->validate("release")) out.push_back(std::move(*e));
  }
  return out;
}

std::string ReleaseHistory::describeVersions(std::string_view protocol) const {
  auto list = Versions(protocol);
  if (list.empty()) return "none";
  std::string out;
  // Lists at most ten versions to keep the error message short; with eleven, the first ten are
  // followed by ", ...".
  for (size_t i = 0; i < list.size() && i < 10; ++i) {
    if (i > 0) out += ", ";
    out += list[i].Version;
  }
  if (list.size() > 10) out += ", ...";
  return out;
}

errors::Result<ReleaseHistory::Found> ReleaseHistory::Find(std::string_view version, std::string_view protocol) const {
  // The requested protocol is searched first, then the rest. With p6, p7 and p8 known and p7 asked
  // for, the order is p7, p6, p8, so a version present under several protocols is found under the
  // requested one if possible.
  std::vector<std::string> order{std::string(protocol)};
  for (const auto& [p, _] : versions)  // std::map: ascending byte order
    if (p != protocol) order.push_back(p);
  for (const auto& p : order) {
    auto it = versions.find(p);
    if (it == versions.end()) continue;
    for (const auto& raw : it->second) {
      auto e = decodeEntry(raw);
      // Versions are compared as text, so "v1.4.1" does not find "1.4.1". Entries that cannot be
      // decoded are passed over.
      if (!e || e->Version != version) continue;
      // A match that fails validation ends the search with an error, even if a later protocol
      // holds a valid entry for the same version.
      RETURN_IF_ERROR(e->validate(fmt::format("the release history entry for {} (protocol {})", version, p)));
      // The protocol is returned as well because it may differ from the one asked for.
      return Found{std::move(*e), p};
    }
  }
  return errors::Failf("version {} is not in the release history at {}; versions for protocol {}: {}", version, source,
                       protocol, describeVersions(protocol));
}

errors::Result<Manifest> parseManifest(std::string_view source, std::string_view body) {
  auto doc = internal::ParseJSON(body);
  if (!doc) return errors::Fail(notValidJSON(source, doc.error()));
  auto v = versionsMember(*doc);
  if (!v) return errors::Fail(notValidJSON(source, v.error()));
  if (*v == nullptr) return errors::Fail(missingVersionsError(source));
  Manifest m;
  m.source = std::string(source);
  // The raw values are copied because doc is gone once this function returns.
  for (const auto& [protocol, raw] : (*v)->items()) m.versions[protocol] = raw;
  return m;
}

errors::Result<ReleaseHistory> parseReleaseHistory(std::string_view source, std::string_view body) {
  auto doc = internal::ParseJSON(body);
  if (!doc) return errors::Fail(notValidJSON(source, doc.error()));
  auto v = versionsMember(*doc);
  if (!v) return errors::Fail(notValidJSON(source, v.error()));
  if (*v == nullptr) return errors::Fail(missingVersionsError(source));
  ReleaseHistory h;
  h.source = std::string(source);
  for (const auto& [protocol, list] : (*v)->items()) {
    // The key is created before the null test, so a protocol with a null list stays known but has
    // no releases.
    auto& entries = h.versions[protocol];
    if (list.is_null()) continue;
    // A list of the wrong type fails the whole document, whereas bad entries inside a proper list
    // are kept and dealt with at lookup.
    if (!list.is_array()) {
      return errors::Fail(notValidJSON(
          source, errors::New(fmt::format("cannot decode a JSON {} as the list of protocol {}", typeName(list),
                                          base::Quote(protocol)))));
    }
    entries.assign(list.begin(), list.end());
  }
  return h;
}

errors::Result<std::string> fetchJSON(std::stop_token stop, httpclient::Client& client, std::string_view url,
                                      std::chrono::milliseconds timeLimit) {
  // Refuse a malformed URL before anything goes on the wire.
  RETURN_IF_ERROR(httpclient::CheckURL(url));
  httpclient::Request req;
  req.url = std::string(url);
  req.total_timeout = timeLimit;
  req.stop = stop;

  std::string body;
  // Set by on_headers and read after a failure: 200 means the headers were accepted and the body
  // broke off, while 0 means no headers were seen.
  int status = 0;
  httpclient::Handlers h;
  h.on_headers = [&](const httpclient::Response& r) -> errors::Status {
    status = r.status;
    if (status != 200) return errors::Fail(errNotOK());
    // The declared length only saves reallocations. Reserving is capped by the limit, so a huge
    // claimed length allocates nothing up front; the real check is in on_data.
    if (r.content_length && *r.content_length <= kManifestSizeLimit) body.reserve(*r.content_length);
    return errors::Ok();
  };
  h.on_data = [&](std::string_view chunk) -> errors::Status {
    // Tested before appending, so body never grows past the limit; a response of exactly that size
    // is still accepted.
    if (body.size() + chunk.size() > kManifestSizeLimit) return errors::Fail(errTooLarge());
    body.append(chunk);
    return errors::Ok();
  };
  auto r = client.Do(req, h);
  if (!r) {
    const errors::Error& err = r.error();
    // The two handler errors are told apart first, since they need their own wording; `status`
    // supplies the code because a failed result carries no response.
    if (errors::Is(err, errNotOK())) return errors::Failf("request for {} failed: HTTP {}", url, status);
    if (errors::Is(err, errTooLarge()))
      return errors::Failf("the response from {} is larger than {} bytes", url, kManifestSizeLimit);
    if (status == 200)
      return errors::Fail(err, "cannot read the response from {}", url);
    return errors::Fail(err, "request for {} failed", url);
  }
  if (r->status != 200) return errors::Failf("request for {} failed: HTTP {}", url, r->status);
  return body;
}

errors::Result<Manifest> FetchManifest(std::stop_token stop, httpclient::Client& client, std::string_view url) {
  // The URL also serves as the source name, so later lookup errors can say which document they
  // refer to.
  std::string body = TRY(fetchJSON(stop, client, url));
  return parseManifest(url, body);
}

errors::Result<ReleaseHistory> FetchReleaseHistory(std::stop_token stop, httpclient::Client& client,
                                                   std::string_view url) {
  std::string body = TRY(fetchJSON(stop, client, url));
  return parseReleaseHistory(url, body);
}

}  // namespace assistant
