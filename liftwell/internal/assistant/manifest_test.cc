/*
 * Checks how manifest and release history documents are parsed, searched and fetched, comparing
 * failures with their message texts. Parsing tests build JSON as text, hand it to parseManifest or
 * parseReleaseHistory and query the result, because entries are decoded and validated at lookup
 * rather than at parsing. Fetching tests register a path on a local server and then request it, so
 * the path must be set before the fetch. Those fetches can fail in transport or, later, with the
 * same JSON errors the parsing tests expect.
 */
#include "liftwell/internal/assistant/manifest_internal.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

#include "errors/matchers.h"
#include "tests/support/cdn_standin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_for.h"

namespace assistant {
namespace {

const std::string kSha(64, 'a');
const std::string kShaUpper = std::string(32, 'A') + std::string(32, 'f');

// The arguments are pasted in without escaping, so a quote or backslash in one would break the
// document. The default URL and digest pass validation, which lets a test spoil just the field it
// is about.
std::string Entry(const std::string& version, const std::string& url = "https://cdn.example/p.zip",
                  const std::string& sha = kSha) {
  return R"({"version":")" + version + R"(","url":")" + url + R"(","sha256":")" + sha + R"("})";
}

// A fatal ASSERT returns without a value and would not compile here, hence EXPECT. After a failure
// the caller gets an empty Manifest and goes on with failing lookups instead of dereferencing an
// error.
Manifest MustParseManifest(const std::string& body) {
  auto m = parseManifest("https://cdn.example/m.json", body);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : Manifest{};
}

TEST(AssistantManifest, DocumentErrors) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::string src = "https://cdn.example/m.json";
  const Case cases[] = {
      {"{}", src + " has no \"versions\" object"},
      {R"({"versions":null})", src + " has no \"versions\" object"},
      {"null", src + " has no \"versions\" object"},
      {R"({"other":{"p":{}}})", src + " has no \"versions\" object"},
      {"[]", src + " is not valid JSON: cannot decode a JSON array as an object"},
      {R"({"versions":[]})", src + " is not valid JSON: cannot decode a JSON array as the \"versions\" object"},
      {R"({"versions":"x"})", src + " is not valid JSON: cannot decode a JSON string as the \"versions\" object"},
  };
  for (const auto& c : cases) {
    auto m = parseManifest(src, c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().message(), c.message);
  }
  auto bad = parseManifest(src, R"({"versions":)");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(src + " is not valid JSON: ")) << bad.error().message();

  // A protocol's list must have the right shape already at parsing, so an object in its place
  // fails the whole history. A null list, as below, counts as empty.
  auto h = parseReleaseHistory(src, R"({"versions":{"p":{"version":"1"}}})");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(),
            src + " is not valid JSON: cannot decode a JSON object as the list of protocol \"p\"");
  h = parseReleaseHistory(src, R"({"versions":{"p":null},"x":1})");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->Versions("p").empty());
}

// A hundred thousand levels inside a member nobody reads overflowed the stack when the parsed document
// was copied; such documents are refused as JSON errors, while a plausible depth still parses.
TEST(AssistantManifest, DeeplyNestedDocumentsAreDecodeErrors) {
  const std::string src = "https://cdn.example/m.json";
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deep = nested(100000);
  const std::string manifest = R"({"ignored":)" + deep + R"(,"versions":{}})";
  const std::string history = R"({"versions":{"p":[]},"ignored":{"a":)" + deep + "}}";
  auto m = parseManifest(src, manifest);
  ASSERT_FALSE(m);
  // The text {"ignored": takes 11 bytes and its brace is level 1. The 511th bracket reaches level
  // 512 and the 512th goes one deeper, at byte 11 + 512 = 523, counted from 1.
  EXPECT_EQ(m.error().message(), src + " is not valid JSON: parse error at byte 523: nesting deeper than 512 levels");
  auto h = parseReleaseHistory(src, history);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message().starts_with(src + " is not valid JSON: parse error at byte "))
      << h.error().message();

  EXPECT_TRUE(parseManifest(src, R"({"ignored":)" + nested(200) + R"(,"versions":{}})"));
  EXPECT_TRUE(parseReleaseHistory(src, R"({"versions":{"p":[]},"x":")" + std::string(100000, '[') + R"("})"))
      << "brackets inside strings do not nest";
}

// Follows a lookup from decoding to validation. The entry with a null version also lacks a digest,
// yet the message names the version, so that check comes first. A null entry decodes to an empty
// one and fails for its missing version, not for its type.
TEST(AssistantManifest, EntryFor) {
  struct Case {
    std::string entry;  // raw JSON of the entry for protocol "p"
    std::string message;  // empty: success
  };
  const std::string name = "the manifest entry for protocol p";
  // The scheme is compared as written, so HTTPS in capitals is refused like http. The digests
  // probe length and alphabet: 63 and 66 digits have the wrong length, while 63 a's and a g have
  // the right one but include a character that is not hexadecimal.
  const Case cases[] = {
      {Entry("1.5.0"), ""},
      {R"({"version":1,"url":"https://x","sha256":")" + kSha + "\"}",
       name + " is not an object: cannot decode a JSON number as the text \"version\""},
      {"[1]", name + " is not an object: cannot decode a JSON array as an entry"},
      {"\"1.5.0\"", name + " is not an object: cannot decode a JSON string as an entry"},
      {"null", name + " has no version"},
      {R"({"url":"https://x","sha256":")" + kSha + "\"}", name + " has no version"},
      {R"({"version":null,"url":"https://x"})", name + " has no version"},
      {Entry("1", "http://cdn.example/p.zip"), name + " has no https URL: \"http://cdn.example/p.zip\""},
      {Entry("1", "HTTPS://cdn.example/p.zip"), name + " has no https URL: \"HTTPS://cdn.example/p.zip\""},
      {Entry("1", "https://x", std::string(63, 'a')), name + " has no valid sha256"},
      {Entry("1", "https://x", std::string(66, 'a')), name + " has no valid sha256"},
      {Entry("1", "https://x", std::string(63, 'a') + "g"), name + " has no valid sha256"},
      {Entry("1", "https://x", ""), name + " has no valid sha256"},
  };
  for (const auto& c : cases) {
    // Parsing has to succeed even for the malformed entries, since they stay raw until EntryFor
    // decodes them; the failure expected below is the lookup's.
    Manifest m = MustParseManifest(R"({"versions":{"p":)" + c.entry + "}}");
    auto e = m.EntryFor("p");
    if (c.message.empty()) {
      ASSERT_TRUE(e) << e.error().message();
    } else {
      ASSERT_FALSE(e) << c.entry;
      EXPECT_EQ(e.error().message(), c.message);
    }
  }
  Manifest empty = MustParseManifest(R"({"versions":{}})");
  auto e = empty.EntryFor("p");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "the manifest at https://cdn.example/m.json offers no Vexla Assistant for protocol p");
  // Protocols match exactly.
  Manifest m = MustParseManifest(R"({"versions":{"P":)" + Entry("1") + "}}");
  EXPECT_FALSE(m.EntryFor("p"));
}

// The exact "version" stands last of three spellings in the first document, and the exact
// "versions" stands first of two in the second. A rule that took the first match, or the last,
// would therefore fail one of them.
TEST(AssistantManifest, MemberNamesIgnoreCaseButExactWins) {
  Manifest m = MustParseManifest(
      R"({"VERSIONS":{"p":{"Version":"other","VERSION":"upper","version":"exact","URL":"https://u",)"
      R"("Sha256":")" + kShaUpper + R"(","PROMOTEDAT":"2026-01-02","unknown":[1]}}})");
  auto e = m.EntryFor("p");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Version, "exact");
  EXPECT_EQ(e->URL, "https://u");
  EXPECT_EQ(e->SHA256, std::string(32, 'a') + std::string(32, 'f')) << "lower-cased by validation";
  EXPECT_EQ(e->PromotedAt, "2026-01-02");

  // Exact "versions" beats a differently cased one, wherever it stands.
  Manifest both = MustParseManifest(R"({"versions":{"a":null},"Versions":{"b":null}})");
  EXPECT_EQ(both.versions.count("a"), 1u);
  EXPECT_EQ(both.versions.count("b"), 0u);
}

ReleaseHistory History(const std::string& versions) {
  auto h = parseReleaseHistory("https://cdn.example/h.json", R"({"versions":)" + versions + "}");
  EXPECT_TRUE(h) << h.error().message();
  return h ? *h : ReleaseHistory{};
}

// Both p9 and p8 hold 2.0.0 and p9 stands first in the document, so getting the p8 entry shows
// that the fallback follows the bytes of the protocol names, not document order.
TEST(AssistantReleaseHistory, FindSearchOrder) {
  ReleaseHistory h = History(R"({
      "p7": [)" + Entry("1.5.0", "https://x/p7-150") + "," + Entry("1.4.1", "https://x/p7-141") + R"(],
      "p9": [)" + Entry("2.0.0", "https://x/p9-200") + "," + Entry("1.4.1", "https://x/p9-141") + R"(],
      "p8": [)" + Entry("2.0.0", "https://x/p8-200") + R"(]})");
  struct Case {
    std::string version, protocol, url, foundIn;
  };
  const Case cases[] = {
      {"1.4.1", "p7", "https://x/p7-141", "p7"},  // requested protocol wins
      {"1.4.1", "p9", "https://x/p9-141", "p9"},
      {"2.0.0", "p7", "https://x/p8-200", "p8"},  // other protocols in byte order
      {"2.0.0", "zz", "https://x/p8-200", "p8"},  // an unknown requested protocol is no obstacle
  };
  for (const auto& c : cases) {
    auto f = h.Find(c.version, c.protocol);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->entry.URL, c.url);
    EXPECT_EQ(f->protocol, c.foundIn);
  }
  // A miss lists the versions of the requested protocol in document order and leaves out those of
  // the others, here 2.0.0.
  auto miss = h.Find("9.9", "p7");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(),
            "version 9.9 is not in the release history at https://cdn.example/h.json; versions for protocol p7: "
            "1.5.0, 1.4.1");
  // 1.5 does not match 1.5.0, as versions are compared whole.
  miss = h.Find("1.5", "nope");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().message().ends_with("versions for protocol nope: none"));
}

TEST(AssistantReleaseHistory, FindSkipsUndecodableButStopsAtInvalidMatch) {
  ReleaseHistory h = History(R"({"p": [
      {"version": 3}, "junk", )" + Entry("3", "http://x") + "," + Entry("3") + R"(],
      "q": [)" + Entry("4", "https://x", "zz") + "," + Entry("4") + "]}");
  // The first two entries cannot be decoded and are passed over. The third matches 3 but has an
  // http URL, and that error ends the search although a valid entry for 3 follows.
  auto f = h.Find("3", "p");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "the release history entry for 3 (protocol p) has no https URL: \"http://x\"");
  // Nothing in p has version 4, so the search moves on to q, and the message names q, where the
  // match was found, instead of p.
  f = h.Find("4", "p");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "the release history entry for 4 (protocol q) has no valid sha256");
}

TEST(AssistantReleaseHistory, VersionsAndDescription) {
  // Three entries that Versions must skip: one with an http URL, a null one that has no version,
  // and one whose version is an array.
  std::string list = "[" + Entry("bad", "http://x") + ",null,{\"version\":[]}";
  for (int i = 12; i >= 1; --i) {
    // Appended piece by piece: GCC 12 at -O3 misreports "text" + std::string&& in this loop as an
    // overlapping copy (-Wrestrict).
    list += ",";
    list += Entry("1." + std::to_string(i), "https://x", kShaUpper);
  }
  list += "]";
  ReleaseHistory h = History(R"({"p":)" + list + R"(,"q":[)" + Entry("x", "ftp://x") + "]}");
  auto v = h.Versions("p");
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(v.front().Version, "1.12");
  EXPECT_EQ(v.front().SHA256, std::string(32, 'a') + std::string(32, 'f'));
  // Twelve valid versions exceed the ten that are written out: the list stops at 1.3, the tenth
  // counting down from 1.12, and the dots replace 1.2 and 1.1.
  EXPECT_EQ(h.describeVersions("p"), "1.12, 1.11, 1.10, 1.9, 1.8, 1.7, 1.6, 1.5, 1.4, 1.3, ...");
  EXPECT_EQ(h.describeVersions("q"), "none");
  EXPECT_EQ(h.describeVersions("r"), "none");
  EXPECT_TRUE(h.Versions("r").empty());

  ReleaseHistory ten = History(R"({"p":[)" + Entry("1") + "," + Entry("2") + "]}");
  EXPECT_EQ(ten.describeVersions("p"), "1, 2");
}

// Fetching against a real HTTP server on a loopback port.
class AssistantFetch : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can use cdn_ unchecked. The
  // fixture is built anew per test, and so is the server with its paths.
  void SetUp() override {
    auto cdn = testsupport::CdnStandin::Start({});
    ASSERT_TRUE(cdn) << cdn.error().message();
    cdn_ = std::move(*cdn);
  }
  std::string Url(const std::string& path) { return cdn_->Url() + path; }
  std::unique_ptr<testsupport::CdnStandin> cdn_;
  httpclient::Client client_;
};

TEST_F(AssistantFetch, SizeLimitIsExact) {
  // The string pad is opened here and closed below by two bytes, a quote and a brace. Taking those
  // and the head off the limit gives the number of x's, so the body is exactly 8388608 bytes long.
  std::string head = R"({"versions":{"p":)" + Entry("1.5.0") + R"(},"pad":")";
  std::string body = head + std::string(kManifestSizeLimit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kManifestSizeLimit);
  cdn_->Set("/exact.json", {.body = body});
  auto m = FetchManifest({}, client_, Url("/exact.json"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->source, Url("/exact.json"));
  auto e = m->EntryFor("p");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Version, "1.5.0");

  // One trailing space makes 8388609 bytes. White space after a JSON document is valid, so the
  // refusal can come from the size alone.
  cdn_->Set("/big.json", {.body = body + " "});
  m = FetchManifest({}, client_, Url("/big.json"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "the response from " + Url("/big.json") + " is larger than 8388608 bytes");

  // Without a length announced, the limit is found while reading.
  cdn_->Set("/big-stream.json", {.body = body + " ", .no_content_length = true});
  m = FetchManifest({}, client_, Url("/big-stream.json"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "the response from " + Url("/big-stream.json") + " is larger than 8388608 bytes");
}

TEST_F(AssistantFetch, StatusAndTransportErrors) {
  cdn_->Set("/404", {.status = 404, .body = "not here"});
  cdn_->Set("/204", {.status = 204});
  cdn_->Set("/500", {.status = 500});
  // 204 is a success code in HTTP but is refused like 404 and 500. Without its leading slash, the
  // path is the status the message must end with.
  for (std::string path : {"/404", "/204", "/500"}) {
    auto m = FetchManifest({}, client_, Url(path));
    ASSERT_FALSE(m) << path;
    EXPECT_EQ(m.error().message(), "request for " + Url(path) + " failed: HTTP " + path.substr(1));
  }

  // The body breaks off after 5 of its 15 bytes, so the message speaks of reading the response and
  // not of a failed request.
  cdn_->Set("/cut", {.body = R"({"versions":{}})", .cut_after = 5});
  auto m = FetchManifest({}, client_, Url("/cut"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("cannot read the response from " + Url("/cut") + ": "))
      << m.error().message();

  cdn_->Set("/garbage", {.body = "<html>"});
  m = FetchManifest({}, client_, Url("/garbage"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with(Url("/garbage") + " is not valid JSON: ")) << m.error().message();

  cdn_->Set("/noversions", {.body = R"({"versions":null})"});
  auto h = FetchReleaseHistory({}, client_, Url("/noversions"));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), Url("/noversions") + " has no \"versions\" object");

  m = FetchManifest({}, client_, "http://exa mple/x");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("invalid URL http://exa mple/x: ")) << m.error().message();

  // Nothing listens any more on the stand-in's port once it has stopped.
  std::string gone = Url("/gone");
  cdn_->Stop();
  m = FetchManifest({}, client_, gone);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("request for " + gone + " failed: ")) << m.error().message();
}

TEST_F(AssistantFetch, FollowsRedirectsAndReadsHistory) {
  cdn_->Set("/vexla-ai/release-history.json",
            {.body = R"({"versions":{"p7":[)" + Entry("1.5.0") + "," + Entry("1.4.1") + "]}}"});
  cdn_->Set("/old", {.redirect_to = "/vexla-ai/release-history.json"});
  auto h = FetchReleaseHistory({}, client_, Url("/old"));
  ASSERT_TRUE(h) << h.error().message();
  // The source remains the URL that was asked for, not the target of the redirect.
  EXPECT_EQ(h->source, Url("/old"));
  EXPECT_EQ(h->describeVersions("p7"), "1.5.0, 1.4.1");
  auto reqs = cdn_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().method, "GET");
}

TEST_F(AssistantFetch, Cancellation) {
  cdn_->Set("/slow", {.body = "{}", .header_delay = std::chrono::milliseconds(5000)});
  std::stop_source stop;
  std::thread canceller([&] {
    // The stop comes once the request has reached the server, whose answer is 5 s away.
    testsupport::WaitFor([&] { return cdn_->Hits("/slow") > 0; });
    stop.request_stop();
  });
  auto m = FetchManifest(stop.get_token(), client_, Url("/slow"));
  // The join has to precede the assertions: a fatal one returns at once, and destroying a thread
  // that is still joinable calls std::terminate.
  canceller.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("request for " + Url("/slow") + " failed: ")) << m.error().message();
  EXPECT_THAT(m, errors::testing::CauseIs(errors::ErrCanceled()));
}

TEST_F(AssistantFetch, TimeLimitCoversHeadersAndBody) {
  using std::chrono::milliseconds;
  cdn_->Set("/late", {.body = "{}", .header_delay = milliseconds(3000)});
  // Called directly because FetchManifest takes no time limit. The 200 ms run out before the
  // headers, due after 3 s, so the error is that of a failed request.
  auto r = fetchJSON({}, client_, Url("/late"), milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("request for " + Url("/late") + " failed: ")) << r.error().message();
  EXPECT_THAT(r, errors::testing::CauseIs(httpclient::ErrTotalTimeout()));

  // Now the limit strikes after the headers, so the error is one of reading. Bytes that keep
  // trickling in at 20 ms intervals do not extend the 300 ms, as the limit is on the total.
  cdn_->Set("/trickle", {.body = std::string(100, ' ') + "{}", .trickle = milliseconds(20)});
  r = fetchJSON({}, client_, Url("/trickle"), milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot read the response from " + Url("/trickle") + ": "))
      << r.error().message();
  EXPECT_THAT(r, errors::testing::CauseIs(httpclient::ErrTotalTimeout()));
}

TEST(AssistantFetchTLS, OverHTTPS) {
  auto cdn = testsupport::CdnStandin::Start({.tls = true});
  ASSERT_TRUE(cdn) << cdn.error().message();
  (*cdn)->Set("/vexla-ai/manifest.json", {.body = R"({"versions":{"p7":)" + Entry("1.5.0") + "}}"});
  // ca is declared before client, so the certificate file is set before the client is built and is
  // released after the client is gone. The returned manifest outlives both.
  auto m = [&] {
    testsupport::ScopedEnv ca("SSL_CERT_FILE", (*cdn)->CaFile());
    httpclient::Client client;
    return FetchManifest({}, client, (*cdn)->Url() + "/vexla-ai/manifest.json");
  }();
  ASSERT_TRUE(m) << m.error().message();
  auto e = m->EntryFor("p7");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Version, "1.5.0");
}

}  // namespace
}  // namespace assistant
