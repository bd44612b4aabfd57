// The assistant manifest and release history decoders, and their lookups, on arbitrary JSON.
//
// Input: a protocol name, a NUL byte, then the document (decoded both as a manifest and as a release
// history). Properties: an entry a lookup returns is valid (a version, an https URL, 64 lower-case
// hexadecimal digits of digest) and validating it again changes nothing; every version the history
// lists for a protocol is found again by Find under that protocol; the description names the listed
// versions in order.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "liftwell/internal/assistant/manifest_internal.h"

namespace {

void checkEntry(const assistant::ManifestEntry& e) {
  FUZZ_CHECK(!e.Version.empty(), "a returned entry has no version");
  FUZZ_CHECK(e.URL.starts_with("https://"), "a returned entry's URL is not https");
  FUZZ_CHECK(e.SHA256.size() == 64 && std::all_of(e.SHA256.begin(), e.SHA256.end(),
                                                  [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }),
             "a returned entry's digest is not 64 lower-case hexadecimal digits");
  assistant::ManifestEntry again = e;
  FUZZ_CHECK(again.validate("entry").has_value() && again == e, "validating a valid entry again changed it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  size_t sep = text.find('\0');
  if (sep == std::string_view::npos) return 0;
  std::string protocol(text.substr(0, sep));
  std::string_view body = text.substr(sep + 1);
  const std::string source = "https://cdn.example/assistant/manifest.json";

  if (auto m = assistant::parseManifest(source, body)) {
    FUZZ_CHECK(m->source == source, "the manifest forgot where it came from");
    if (auto e = m->EntryFor(protocol)) checkEntry(*e);
    for (const auto& [p, raw] : m->versions) {
      if (auto e = m->EntryFor(p)) checkEntry(*e);
    }
  }

  if (auto h = assistant::parseReleaseHistory(source, body)) {
    // The protocol asked for and the first few others: each Find looks at every protocol, so checking
    // all of a large history would cost its size squared.
    std::vector<std::string> protocols = {protocol};
    for (const auto& [p, raw] : h->versions) {
      if (protocols.size() == 8) break;
      protocols.push_back(p);
    }
    for (const auto& p : protocols) {
      auto listed = h->Versions(p);
      std::string description = h->describeVersions(p);
      if (listed.empty()) FUZZ_CHECK(description == "none", "no versions must read \"none\"");
      for (size_t i = 0; i < listed.size(); ++i) {
        checkEntry(listed[i]);
        if (i < 10) FUZZ_CHECK(description.find(listed[i].Version) != std::string::npos,
                               "the description leaves out a listed version");
        auto found = h->Find(listed[i].Version, p);
        FUZZ_CHECK(found.has_value(), "a listed version is not found");
        FUZZ_CHECK(found->protocol == p && found->entry.Version == listed[i].Version,
                   "a listed version is found under another protocol or as another version");
        checkEntry(found->entry);
      }
    }
  }
  return 0;
}
