#include "liftwell/internal/downloader/prefetch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/tempfile.h"
#include "tests/support/cdn_standin.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Prefetches land in TMPDIR, pointed at a directory of the test's own.
class PrefetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testsupport::CdnStandin::Start({});
    ASSERT_TRUE(c);
    cdn_ = std::move(*c);
    auto d = base::MakeTempDir("", "prefetch-test-*");
    ASSERT_TRUE(d);
    dir_ = *d;
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    cdn_->Stop();
    fs::remove_all(dir_);
  }
  std::string Url(const std::string& path) const { return cdn_->Url() + path; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }
  std::shared_ptr<httpclient::Client> Client() const { return std::make_shared<httpclient::Client>(); }

  std::unique_ptr<testsupport::CdnStandin> cdn_;
  std::string dir_;
  std::optional<std::string> old_tmpdir_;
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
  EXPECT_EQ(Entries(), std::vector<std::string>{fs::path(path).filename()});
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
      EXPECT_TRUE(Entries().empty());
    }
    { Prefetch dropped("1", Url(path), Client(), {}); }
    EXPECT_TRUE(Entries().empty());
  }
}

TEST_F(PrefetchTest, TheRunsStopStopsIt) {
  cdn_->Set("/slow", {.generated_size = 1000, .trickle = 50ms});
  std::stop_source run;
  Prefetch p("1", Url("/slow"), Client(), run.get_token());
  run.request_stop();
  auto got = p.Take();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), errors::ErrCanceled())) << got.error().message();
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace downloader
