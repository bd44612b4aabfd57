// Release metadata from the CDN: decoding arbitrary JSON and choosing the newest release.
//
// Input: the channel file. It is decoded as a release channel ({"releases": [...]}) and as a daily
// record. Properties: the chosen release has the greatest parseable version and is the earliest of
// equal ones; looking its version up finds that same record; "greater" is a strict order on the
// records' versions (irreflexive, asymmetric, transitive on every triple of a short list) that agrees
// with the four numbers compared in order; the numbers of a version, printed in plain decimal, parse
// back to themselves.
#include <cstdint>
#include <string>
#include <tuple>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "liftwell/internal/downloader/metadata_internal.h"

namespace {

using downloader::ParsedVersion;

auto key(const ParsedVersion& v) { return std::tie(v.year, v.month, v.release, v.build); }

void checkOrder(const std::vector<downloader::Release>& releases) {
  std::vector<ParsedVersion> vs;
  for (const auto& r : releases) {
    auto v = downloader::parseVersionComponents(r.Version);
    if (v.ok) vs.push_back(v);
    if (vs.size() == 12) break;  // triples of a dozen: enough to meet every case, cheap enough to run
  }
  for (const auto& a : vs) {
    FUZZ_CHECK(!downloader::versionGreater(a, a), "a version is greater than itself");
    for (const auto& b : vs) {
      bool ab = downloader::versionGreater(a, b), ba = downloader::versionGreater(b, a);
      FUZZ_CHECK(!(ab && ba), "greater is not asymmetric");
      FUZZ_CHECK(ab == (key(a) > key(b)), "greater disagrees with the numbers compared in order");
      for (const auto& c : vs) {
        if (ab && downloader::versionGreater(b, c)) FUZZ_CHECK(downloader::versionGreater(a, c), "greater is not transitive");
      }
    }
  }
}

void checkLatest(const std::vector<downloader::Release>& releases) {
  auto latest = downloader::findLatestRelease(releases);
  bool anyParses = false;
  size_t latestIndex = releases.size();
  for (size_t i = 0; i < releases.size(); ++i) {
    auto v = downloader::parseVersionComponents(releases[i].Version);
    anyParses = anyParses || v.ok;
    if (latest && latestIndex == releases.size() && releases[i] == *latest) latestIndex = i;
  }
  FUZZ_CHECK(latest.has_value() == anyParses, "a latest release exists exactly when some version parses");
  if (!latest) return;
  FUZZ_CHECK(latestIndex < releases.size(), "the latest release is not one of the records");
  auto lv = downloader::parseVersionComponents(latest->Version);
  FUZZ_CHECK(lv.ok, "the latest release's version does not parse");
  for (size_t i = 0; i < releases.size(); ++i) {
    auto v = downloader::parseVersionComponents(releases[i].Version);
    if (!v.ok) continue;
    FUZZ_CHECK(!downloader::versionGreater(v, lv), "a record is newer than the chosen latest");
    if (i < latestIndex) FUZZ_CHECK(downloader::versionGreater(lv, v), "the latest is not the earliest of equals");
  }
  auto found = downloader::findVersion(releases, latest->Version);
  FUZZ_CHECK(found.has_value(), "the latest version is not found by name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::asText(data, size);
  if (auto all = downloader::decodeAllReleases(body)) {
    checkLatest(*all);
    checkOrder(*all);
    for (const auto& r : *all) {
      auto v = downloader::parseVersionComponents(r.Version);
      if (!v.ok) continue;
      if (v.year < 0 || v.month < 0 || v.release < 0 || v.build < 0) continue;
      // Printed back in plain decimal, the numbers parse to themselves.
      std::string printed = std::to_string(v.year) + "." + std::to_string(v.month) + "." + std::to_string(v.release) +
                            "-" + std::to_string(v.build);
      auto again = downloader::parseVersionComponents(printed);
      FUZZ_CHECK(again.ok && key(again) == key(v), "a printed version parses to other numbers");
    }
  }
  if (auto one = downloader::decodeRelease(body)) {
    auto v = downloader::parseVersionComponents(one->Version);
    std::vector<downloader::Release> single = {*one};
    FUZZ_CHECK(downloader::findLatestRelease(single).has_value() == v.ok, "a single record's latest is wrong");
  }
  return 0;
}
