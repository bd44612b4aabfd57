#include "liftwell/internal/downloader/metadata_internal.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/cdn_standin.h"

namespace downloader {
namespace {

using namespace std::chrono_literals;

Release R(std::string version, std::string url = "", std::string sha = "") {
  Release r;
  r.Version = std::move(version);
  r.URL = std::move(url);
  r.SHA256Hash = std::move(sha);
  return r;
}

TEST(Versions, ParseOnlyTheFourNumberForm) {
  struct Case {
    const char* text;
    bool ok;
    int64_t y, m, r, b;
  };
  // Parsing drops leading zeros, so 02 and 3 are read alike as plain numbers, and it takes a sign
  // in front of any field. A sign with no digits, as in "+.1.1-1", is refused.
  const Case cases[] = {
      {"2026.02.0-109", true, 2026, 2, 0, 109},
      {"2026.3.0-7", true, 2026, 3, 0, 7},
      {"2026.13.0-1", true, 2026, 13, 0, 1},
      {"+2026.+02.+0-+5", true, 2026, 2, 0, 5},
      {"2026.02.0--5", true, 2026, 2, 0, -5},  // the build part may carry a sign
      {"-2026.02.0-1", false},                 // the first dash ends the dotted part
      {"2026.02.0-9223372036854775807", true, 2026, 2, 0, INT64_MAX},
      {"2026.02.0--9223372036854775808", true, 2026, 2, 0, INT64_MIN},
      {"2026.02.0-9223372036854775808", false},
      {"2026.02.0-1-2", false},  // everything after the first dash is the build
      {"latest", false},
      {"2026.02-1", false},
      {"2026.02.0", false},
      {"2026.02.0.1-1", false},
      {"2026.02.0-", false},
      {"2026. 02.0-1", false},
      {"2026.0x2.0-1", false},
      {"2026.02.0-1_0", false},
      {"+.1.1-1", false},
  };
  for (const Case& c : cases) {
    const ParsedVersion v = parseVersionComponents(c.text);
    EXPECT_EQ(v.ok, c.ok) << c.text;
    if (c.ok && v.ok) {
      EXPECT_EQ(std::tie(v.year, v.month, v.release, v.build), std::tie(c.y, c.m, c.r, c.b)) << c.text;
    }
  }
}

TEST(Versions, OrderingAndTheNewestRelease) {
  // The ok flag is not checked: a text that fails to parse would take part as all zeros, so the
  // literals here have to be well formed.
  auto gt = [](const char* a, const char* b) {
    return versionGreater(parseVersionComponents(a), parseVersionComponents(b));
  };
  EXPECT_TRUE(gt("2026.02.0-10", "2026.02.0-9"));
  // The month outranks release and build, however large those are.
  EXPECT_TRUE(gt("2026.02.0-1", "2026.01.3-99"));
  EXPECT_TRUE(gt("2027.01.0-1", "2026.12.9-999"));
  EXPECT_FALSE(gt("2026.02.0-1", "2026.2.0-1"));  // equal numbers: not greater either way

  EXPECT_EQ(findLatestRelease({R("2026.01.0-5"), R("2026.02.0-1"), R("2026.01.3-99")})->Version, "2026.02.0-1");
  // Equal versions: the earliest in the list wins.
  auto equal = findLatestRelease({R("latest"), R("2026.02.0-1", "first", "aa"), R("2026.2.0-01", "second", "bb")});
  // 2026.2.0-01 has the same four numbers as 2026.02.0-1, so the first of them stays; "latest" is
  // skipped.
  EXPECT_EQ(equal->URL, "first");
  EXPECT_EQ(equal->SHA256Hash, "aa");
  EXPECT_FALSE(findLatestRelease({R("latest"), R("2026.02-1"), R("2026.02.0")}));
  EXPECT_FALSE(findLatestRelease({}));

  // Record "a" differs in text and is passed over; of the two exact matches the first is taken.
  EXPECT_EQ(findVersion({R("2026.2.0-109", "a"), R("2026.02.0-109", "b"), R("2026.02.0-109", "c")}, "2026.02.0-109")->URL, "b");
  EXPECT_FALSE(findVersion({R("2026.2.0-109")}, "2026.02.0-109"));
}

TEST(MetadataDecoding, ShapesAndMembers) {
  auto full = decodeRelease(R"({"version":"2026.02.0-1","pub_date":"d","name":"n","url":"u","commit":"c",
      "sha256hash":"h","editor_base_version":"e","extra":[1,2,{}],"Version":"ignored"} trailing garbage)");
  ASSERT_TRUE(full) << full.error().message();
  // Positional, in the order Release declares its members. The key "Version" differs in case from
  // "version" and must not replace it.
  EXPECT_EQ(*full, (Release{"2026.02.0-1", "d", "n", "u", "c", "h", "e"}));

  EXPECT_EQ(*decodeRelease(R"({"version":null})"), Release{});
  EXPECT_EQ(decodeAllReleases("{}")->size(), 0u);
  EXPECT_EQ(decodeAllReleases(R"({"releases":null})")->size(), 0u);
  // Two values in a row: the second, with its empty list, must not be read.
  auto two = decodeAllReleases(R"({"releases":[{"version":"a"},{"version":"b"}]}{"releases":[]})");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].Version, "b");

  const std::pair<const char*, const char*> bad_release[] = {
      {R"({"version":5})", "cannot decode number into the text member \"version\" of a release record"},
      {R"({"url":true})", "cannot decode bool into the text member \"url\" of a release record"},
      {R"({"sha256hash":{}})", "cannot decode object into the text member \"sha256hash\" of a release record"},
      {R"([])", "cannot decode array into a release record"},
  };
  // The message names the JSON type found and the member, or the record when the value itself is
  // not an object.
  for (const auto& [body, message] : bad_release) {
    auto r = decodeRelease(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_EQ(decodeAllReleases(R"({"releases":{}})").error().message(),
            "cannot decode object into the member \"releases\"");
  EXPECT_EQ(decodeAllReleases(R"({"releases":["x"]})").error().message(),
            "cannot decode string into a release record");
  // Nesting beyond any real document is refused before parsing (the parsed value would be copied by
  // recursion).
  auto deep = decodeAllReleases(R"({"releases":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  ASSERT_FALSE(deep);
  // The text before the brackets is 19 bytes long and opens level 1. The 512th '[' would open
  // level 513, and it is byte 19 + 512 = 531, counted from one.
  EXPECT_EQ(deep.error().message(), "parse error at byte 531: nesting deeper than 512 levels");
  EXPECT_FALSE(decodeAllReleases("not json"));
  EXPECT_FALSE(decodeAllReleases(""));
}

// Serves the two metadata files at the addresses the resolvers build for "amd64", whose path part
// is x86_64. base_ holds the prefix a caller would pass, so the served paths begin with /lumicore.
class Resolution : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testsupport::CdnStandin::Start({});
    ASSERT_TRUE(c);
    cdn_ = std::move(*c);
    base_ = cdn_->Url() + "/lumicore";
  }
  void Stable(std::string body, int status = 200) {
    cdn_->Set("/lumicore/releases/vxf/x86_64/all-releases.json", {.status = status, .body = std::move(body)});
  }
  void Daily(std::string body, int status = 200) {
    cdn_->Set("/lumicore/dailies/vxf/x86_64/releases.json", {.status = status, .body = std::move(body)});
  }
  std::string StableURL() const { return base_ + "/releases/vxf/x86_64/all-releases.json"; }
  std::string DailyURL() const { return base_ + "/dailies/vxf/x86_64/releases.json"; }

  std::unique_ptr<testsupport::CdnStandin> cdn_;
  std::string base_;
  httpclient::Client client_;
  // Default-constructed, so it has no stop state and cannot cancel a fetch.
  std::stop_token stop_;
};

TEST_F(Resolution, LatestStableIsTheGreatestListedVersion) {
  // The greatest version is neither first nor last, and the later duplicate shows that a tie goes
  // to the earlier record.
  Stable(R"({"releases":[
      {"version":"2026.01.0-5","url":"u1"},
      {"version":"2026.02.0-1","url":"u2","sha256hash":"s2","pub_date":"2026-02-01"},
      {"version":"2026.01.3-99","url":"u3"},
      {"version":"2026.02.0-1","url":"later duplicate"}]})");
  auto r = ResolveLatestRelease(stop_, client_, base_, "amd64");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (ResolvedDownload{"u2", "s2", "2026.02.0-1", "2026-02-01"}));
}

TEST_F(Resolution, LatestStableFailures) {
  // Added by ResolveLatestRelease when the fetch or the decoding fails. The answers about empty or
  // unparseable lists come after a good fetch and lack it.
  const std::string prefix = "failed to fetch stable release metadata: ";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {R"({"releases":[]})", 200, "no stable releases available in metadata"},
      {R"({"other":1})", 200, "no stable releases available in metadata"},
      {R"({"releases":[{"version":"latest"},{"version":"2026.02-1"}]})", 200, "no parseable versions in release metadata"},
      {"gone", 404, prefix + "metadata request failed: HTTP 404 from " + StableURL()},
      {R"({"releases":[{"version":1}]})", 200,
       prefix + "failed to parse metadata JSON: cannot decode number into the text member \"version\" of a release record"},
  };
  for (const Case& c : cases) {
    Stable(c.body, c.status);
    auto r = ResolveLatestRelease(stop_, client_, base_, "amd64");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.message);
  }
  Stable("", 404);
  EXPECT_EQ(errors::FindHTTPStatus(ResolveLatestRelease(stop_, client_, base_, "amd64").error()), 404);
  // The architecture is refused while the metadata address is built, so the 404 served above is
  // not reached and no fetch prefix appears.
  EXPECT_EQ(ResolveLatestRelease(stop_, client_, base_, "386").error().message(), "unsupported architecture: 386");
}

TEST_F(Resolution, TransportFailuresAreWrappedTwice) {
  const std::string dead = "http://127.0.0.1:1/lumicore";  // nothing listens on port 1
  auto r = ResolveLatestDaily(stop_, client_, dead, "amd64");
  ASSERT_FALSE(r);
  // ResolveLatestDaily adds the first part and FetchMetadata the second; the tail after the URL
  // comes from the transport and is left open.
  EXPECT_TRUE(r.error().message().starts_with("failed to fetch latest daily metadata: failed to fetch metadata: Get \"" +
                                              dead + "/dailies/vxf/x86_64/releases.json\": "))
      << r.error().message();
  // The line break in the base ends up in the URL, where validateRequestURL refuses it before
  // connecting.
  auto bad = ResolveLatestRelease(stop_, client_, "http://x\n/lumicore", "amd64");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to fetch stable release metadata: failed to create metadata request: "))
      << bad.error().message();
}

TEST_F(Resolution, LatestDailyPassesTheRecordThrough) {
  // An empty version would be unparseable on the stable channel; here the record is passed on
  // unchecked.
  Daily(R"({"version":"","url":"","sha256hash":"abc","pub_date":"today"})");
  auto r = ResolveLatestDaily(stop_, client_, base_, "amd64");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ResolvedDownload{"", "abc", "", "today"}));
  Daily("{", 200);
  EXPECT_TRUE(ResolveLatestDaily(stop_, client_, base_, "amd64")
                  .error()
                  .message()
                  .starts_with("failed to fetch latest daily metadata: failed to parse metadata JSON: "));
}

TEST_F(Resolution, NamedDailyVersionFallsBackToItsPredictableAddress) {
  const std::string constructed = base_ + "/dailies/vxf/x86_64/lumicore-forgewell-linux-x64-2026.03.0-90.tar.gz";
  Daily(R"({"version":"2026.03.0-96","url":"current","sha256hash":"h96","pub_date":"p96"})");
  EXPECT_EQ(*ResolveVersion(stop_, client_, base_, "2026.03.0-96", "daily", "amd64"),
            (ResolvedDownload{"current", "h96", "2026.03.0-96", "p96"}));
  // Another build, or no metadata at all: the constructed address, no digest, no date, no error.
  EXPECT_EQ(*ResolveVersion(stop_, client_, base_, "2026.03.0-90", "daily", "amd64"),
            (ResolvedDownload{constructed, "", "2026.03.0-90", ""}));
  Daily("", 500);
  EXPECT_EQ(*ResolveVersion(stop_, client_, base_, "2026.03.0-90", "daily", "amd64"),
            (ResolvedDownload{constructed, "", "2026.03.0-90", ""}));
  // One fetch for each of the three calls above: nothing is remembered between them, and the 500
  // is not retried.
  EXPECT_EQ(cdn_->Hits("/lumicore/dailies/vxf/x86_64/releases.json"), 3);
}

TEST_F(Resolution, NamedReleaseVersionMustBeListed) {
  Stable(R"({"releases":[{"version":"2026.02.0-109","url":"u","sha256hash":"h","pub_date":"p"}]})");
  EXPECT_EQ(*ResolveVersion(stop_, client_, base_, "2026.02.0-109", "release", "amd64"),
            (ResolvedDownload{"u", "h", "2026.02.0-109", "p"}));
  // Same numbers as the listed 2026.02.0-109, but the lookup compares text.
  auto missing = ResolveVersion(stop_, client_, base_, "2026.2.0-109", "release", "amd64");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "version 2026.2.0-109 not found in release metadata");
  Stable("", 403);
  EXPECT_EQ(ResolveVersion(stop_, client_, base_, "2026.02.0-109", "release", "amd64").error().message(),
            "failed to fetch release metadata: metadata request failed: HTTP 403 from " + StableURL());
  // Refused before any request, so the 403 still being served does not matter.
  EXPECT_EQ(ResolveVersion(stop_, client_, base_, "2026.02.0-109", "weekly", "amd64").error().message(),
            "unknown channel: weekly");
  // Only the metadata was asked for: no constructed archive address was tried.
  for (const auto& req : cdn_->Requests()) EXPECT_TRUE(req.target.ends_with(".json")) << req.target;
}

TEST_F(Resolution, ReadingStopsAtTheEndOfTheFirstValue) {
  // The server sends one complete value, then keeps the connection open without a word: the value
  // is all that is needed, so the fetch must not wait for the rest of the announced body.
  const std::string value = R"({"releases":[{"version":"2026.01.0-1","url":"u]}"}]})";
  // The announced length includes 1000 spaces that are not sent: the body is cut right after the
  // value, then comes silence.
  cdn_->Set("/lumicore/releases/vxf/x86_64/all-releases.json",
            {.body = value + std::string(1000, ' '), .silence_after_headers = true, .cut_after = value.size()});
  std::stop_source guard;  // ends the test's wait if reading does not stop by itself
  // Gives up after 100 waits of 50 ms, about 5 s. On success the jthread is stopped and joined at
  // the end of the test; it is declared after guard, so guard outlives it.
  std::jthread timer([&](std::stop_token st) {
    for (int i = 0; i < 100 && !st.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
    guard.request_stop();
  });
  auto r = ResolveLatestRelease(guard.get_token(), client_, base_, "amd64");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->URL, "u]}");
}

TEST_F(Resolution, RedirectsAreFollowedAndNoHeaderIsAdded) {
  cdn_->Set("/lumicore/releases/vxf/x86_64/all-releases.json", {.redirect_to = "/moved.json"});
  cdn_->Set("/moved.json", {.body = R"({"releases":[{"version":"2026.01.0-1"}]})"});
  auto r = ResolveLatestRelease(stop_, client_, base_, "amd64");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, "2026.01.0-1");
  // Covers the first request and the one to the redirect target: both carry Host and nothing else.
  for (const auto& req : cdn_->Requests()) {
    ASSERT_EQ(req.headers.size(), 1u);
    EXPECT_EQ(req.headers[0].first, "Host");
  }
}

}  // namespace
}  // namespace downloader
