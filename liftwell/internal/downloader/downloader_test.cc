#include "liftwell/internal/downloader/downloader.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/tempfile.h"
#include "errors/matchers.h"
#include "tests/support/cdn_standin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, not as an error, so the comparison with
// the expected content is what catches it. Binary mode keeps the bytes as they are on disk.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testsupport::CdnStandin::Start({});
    ASSERT_TRUE(c);
    cdn_ = std::move(*c);
    dl_.stall_limit = 400ms;
    dl_.header_timeout = 2s;
  }
  void TearDown() override {
    cdn_->Stop();
  }
  std::string Url(const std::string& path) const { return cdn_->Url() + path; }

  std::unique_ptr<testsupport::CdnStandin> cdn_;
  testsupport::ScratchDir scratch_{"download-test-*"};
  std::string dir_ = scratch_.path();
  httpclient::Client client_;
  // Built from client_, so client_ has to stay declared above it; dir_ depends on scratch_ in the
  // same way.
  Downloader dl_ = NewDownloader(client_);
};

TEST_F(Download, StreamsTheBodyIntoAPrivateFile) {
  cdn_->Set("/a.tar.gz", {.generated_size = 3'000'001});
  uint64_t seen = 0;
  std::optional<uint64_t> total;
  dl_.progress = [&](uint64_t got, std::optional<uint64_t> t) {
    seen = got;
    total = t;
  };
  auto p = dl_.DownloadToTempFile({}, Url("/a.tar.gz"), dir_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(fs::path(*p).parent_path(), dir_);
  const std::string name = fs::path(*p).filename();
  EXPECT_TRUE(name.starts_with("lumicore-download-") && name.ends_with(".tar.gz")) << name;
  struct stat st{};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets only the owner read or write the download.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(*p), testsupport::GeneratedBody(3'000'001));
  EXPECT_EQ(seen, 3'000'001u);
  EXPECT_EQ(total, 3'000'001u);

  // Fetching the same URL again must yield a second file and leave the first in place.
  auto second = dl_.DownloadToTempFile({}, Url("/a.tar.gz"), dir_);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *p);
  EXPECT_EQ(Entries(dir_).size(), 2u);
}

TEST_F(Download, AnEmptyDirectoryMeansTmpdirElseTmp) {
  cdn_->Set("/x", {.body = "x"});
  // The lambda runs at once and bounds the life of the TMPDIR override to this one download.
  auto in_tmpdir = [&] {
    testsupport::ScopedEnv tmpdir("TMPDIR", dir_);
    return dl_.DownloadToTempFile({}, Url("/x"), "");
  }();
  auto in_tmp = [&] {
    testsupport::ScopedEnv tmpdir("TMPDIR", "");
    return dl_.DownloadToTempFile({}, Url("/x"), "");
  }();
  ASSERT_TRUE(in_tmpdir);
  ASSERT_TRUE(in_tmp);
  EXPECT_EQ(fs::path(*in_tmpdir).parent_path(), dir_);
  EXPECT_EQ(fs::path(*in_tmp).parent_path(), "/tmp");
  // This file lies outside the scratch directory, so the test removes it itself.
  fs::remove(*in_tmp);
}

TEST_F(Download, StatusesOtherThan200FailWithTheirMessages) {
  const std::string u = Url("/v.tar.gz");
  const std::pair<int, std::string> cases[] = {
      {404, "version not found at " + u},
      {403, "HTTP 403 (Forbidden) from " + u +
                "\nThis may indicate the requested version does not exist, or that access is restricted."
                "\nVerify the version and channel are correct."},
      {500, "download failed: HTTP 500 from " + u},
      {204, "download failed: HTTP 204 from " + u},
      {206, "download failed: HTTP 206 from " + u},
      {304, "download failed: HTTP 304 from " + u},
  };
  for (const auto& [status, message] : cases) {
    // HTTP allows no body with 204 and 304. The other rows send one, to show that an error body or
    // a 206 part is not saved as a download.
    cdn_->Set("/v.tar.gz", {.status = status, .body = status == 204 || status == 304 ? "" : "some body"});
    auto r = dl_.DownloadToTempFile({}, u, dir_);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(errors::FindHTTPStatus(r.error()), status);
  }
  EXPECT_TRUE(Entries(dir_).empty());
}

// The callers' context says "download failed" once, whatever the download's own message begins with,
// and the failure stays reachable as the cause.
TEST_F(Download, ACallersContextDoesNotRepeatDownloadFailed) {
  const std::string u = Url("/v.tar.gz");
  struct Case {
    int status;
    const char* context;
    std::string message;
  } cases[] = {
      {500, "download failed", "download failed: HTTP 500 from " + u},
      {500, "docs download failed", "docs download failed: HTTP 500 from " + u},
      {404, "download failed", "download failed: version not found at " + u},
  };
  for (const auto& c : cases) {
    cdn_->Set("/v.tar.gz", {.status = c.status});
    auto r = dl_.DownloadToTempFile({}, u, dir_);
    ASSERT_FALSE(r);
    // The 500 message already starts with "download failed: ", which gives way to the context:
    // "docs download failed: HTTP 500 from ...". The 404 message has no such start, so the context
    // goes in front of it whole.
    const errors::Error wrapped = WrapDownloadFailure(r.error(), c.context);
    EXPECT_EQ(wrapped.message(), c.message);
    EXPECT_EQ(errors::FindHTTPStatus(wrapped), c.status);
  }
  auto noUrl = dl_.DownloadToTempFile({}, "", dir_);
  ASSERT_FALSE(noUrl);
  EXPECT_EQ(WrapDownloadFailure(noUrl.error(), "download failed").message(),
            "download failed: Get \"\": unsupported protocol scheme \"\"");
}

TEST_F(Download, SilenceAfterTheHeadersIsAStall) {
  cdn_->Set("/stall", {.generated_size = 100, .silence_after_headers = true});
  // Here 300 of 1000 bytes arrive before the silence, so data already received must not remain as
  // a file.
  cdn_->Set("/stall-midway", {.generated_size = 1000, .silence_after_headers = true, .cut_after = 300});
  for (const char* path : {"/stall", "/stall-midway"}) {
    auto r = dl_.DownloadToTempFile({}, Url(path), dir_);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().SameAs(ErrDownloadStalled()));  // unwrapped, recognisable by identity
    // The text names 30s although the fixture's limit is 400 ms: it does not follow stall_limit.
    EXPECT_EQ(r.error().message(), "download stalled: no data received for 30s");
    EXPECT_TRUE(Entries(dir_).empty());
  }
}

// The stall clock has to restart when data arrives; a limit on the whole transfer would fail this
// test.
TEST_F(Download, ASlowButSteadyTrickleNeverStalls) {
  // Gaps of 250 ms under a 400 ms limit; the whole body takes longer than the limit.
  cdn_->Set("/trickle", {.body = "12345", .trickle = 250ms});
  auto r = dl_.DownloadToTempFile({}, Url("/trickle"), dir_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadFile(*r), "12345");
}

TEST_F(Download, BrokenBodiesAndTransportFailuresLeaveNoFile) {
  // The body ends after 1000 of its 500000 bytes, which must be an error and not a short file.
  cdn_->Set("/cut", {.generated_size = 500000, .cut_after = 1000});
  auto cut = dl_.DownloadToTempFile({}, Url("/cut"), dir_);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "failed to write download to temp file: unexpected EOF");

  cdn_->Set("/late", {.body = "x", .header_delay = 1500ms});
  dl_.header_timeout = 300ms;
  auto late = dl_.DownloadToTempFile({}, Url("/late"), dir_);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "download failed: Get \"" + Url("/late") + "\": timeout awaiting response headers");
  EXPECT_THAT(late, errors::testing::CauseIs(httpclient::ErrHeaderTimeout()));

  auto refused = dl_.DownloadToTempFile({}, "http://127.0.0.1:1/x", dir_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("download failed: Get \"http://127.0.0.1:1/x\": "));

  // The control character makes the request fail while it is being built, hence a message of its
  // own.
  auto unbuildable = dl_.DownloadToTempFile({}, "http://x/\x01", dir_);
  ASSERT_FALSE(unbuildable);
  EXPECT_TRUE(unbuildable.error().message().starts_with("failed to create download request: "));
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(Download, CancellationDuringTheBodyRemovesThePartialFile) {
  cdn_->Set("/slow", {.generated_size = 100, .trickle = 50ms});
  std::stop_source stop;
  dl_.progress = [&](uint64_t got, std::optional<uint64_t>) {
    // Fires only when the running count is exactly 3, so the body has to arrive in small pieces;
    // most of its 100 bytes are still to come then.
    if (got == 3) stop.request_stop();
  };
  auto r = dl_.DownloadToTempFile(stop.get_token(), Url("/slow"), dir_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, errors::testing::CauseIs(errors::ErrCanceled()));
  EXPECT_EQ(r.error().message(), "failed to write download to temp file: context canceled");
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(Download, UncreatableTempFile) {
  cdn_->Set("/x", {.body = "x"});
  // The parent directory does not exist, and the download must report that rather than create it.
  // The varying part of the file name is left out of the comparison.
  auto r = dl_.DownloadToTempFile({}, Url("/x"), dir_ + "/missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to create temp file: open " + dir_ + "/missing/lumicore-download-"))
      << r.error().message();
  EXPECT_THAT(r, errors::testing::ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace downloader
