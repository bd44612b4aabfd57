#include "liftwell/internal/downloader/prefetch.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "errors/matchers.h"
#include "tests/support/archive_fixture.h"
#include "tests/support/cdn_standin.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prefetches land in TMPDIR, the fixture's own directory.
class PrefetchTest : public archive_test::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    auto c = testsupport::CdnStandin::Start({});
    ASSERT_TRUE(c);
    cdn_ = std::move(*c);
  }
  void TearDown() override {
    cdn_->Stop();
    ScratchTest::TearDown();
  }
  std::string Url(const std::string& path) const { return cdn_->Url() + path; }
  static std::shared_ptr<httpclient::Client> Client() { return std::make_shared<httpclient::Client>(); }

  std::unique_ptr<testsupport::CdnStandin> cdn_;
};

TEST_F(PrefetchTest, TakeHandsOverTheDownloadedFile) {
  cdn_->Set("/docs.zip", {.generated_size = 200'001});
  std::string path;
  {
    Prefetch p("2026.02.0-109", Url("/docs.zip"), Client(), {});
    EXPECT_EQ(p.version(), "2026.02.0-109");
    EXPECT_EQ(p.url(), Url("/docs.zip"));
    auto got = p.Take();
    ASSERT_TRUE(got) << got.error().message();
    path = *got;
  }
  // Taken: the file outlives the prefetch and holds the whole body.
  std::ifstream in(path, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), testsupport::GeneratedBody(200'001));
  // Exactly one entry, the taken file: Take had set taken_, so the destructor's Discard left it in
  // place.
  EXPECT_EQ(TmpEntries(), std::vector<std::string>{fs::path(path).filename()});
}

// Whether the download still runs or has finished, a prefetch nobody took leaves no file behind.
TEST_F(PrefetchTest, AnUntakenPrefetchLeavesNothing) {
  cdn_->Set("/small", {.body = "docs"});
  cdn_->Set("/slow", {.generated_size = 1000, .trickle = 50ms});
  for (const char* path : {"/small", "/slow"}) {
    SCOPED_TRACE(path);
    {
      Prefetch discarded("1", Url(path), Client(), {});
      discarded.Discard();
      // Checked while the object is still alive, so the removal is the work of Discard and not of
      // the destructor.
      EXPECT_TRUE(TmpEntries().empty());
    }
    { Prefetch dropped("1", Url(path), Client(), {}); }
    // The destructor has joined the thread by now, so no download can still be writing when the
    // directory is read.
    EXPECT_TRUE(TmpEntries().empty());
  }
}

TEST_F(PrefetchTest, TheRunsStopStopsIt) {
  cdn_->Set("/slow", {.generated_size = 1000, .trickle = 50ms});
  std::stop_source run;
  Prefetch p("1", Url("/slow"), Client(), run.get_token());
  run.request_stop();
  // The stop reaches the download through on_outer_stop_ and the prefetch's own stop source; Take
  // still joins and then returns the cancellation.
  auto got = p.Take();
  ASSERT_FALSE(got);
  EXPECT_THAT(got, errors::testing::CauseIs(errors::ErrCanceled()));
  EXPECT_TRUE(TmpEntries().empty());
}

}  // namespace
}  // namespace downloader
