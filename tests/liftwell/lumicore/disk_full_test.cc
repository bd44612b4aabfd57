// `liftwell lumicore` on a full disk: a small tmpfs as the temporary directory and as the install
// directory. Every failure is the ordinary error line naming the path and the cause, nothing partial
// is left, and the version installed before (with its docs) stays intact.
#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "tests/liftwell/lumicore/fixture.h"
#include "tests/liftwell/small_tmpfs.h"

namespace lumicore_test {
namespace {

using testing_support::SmallTmpfs;

constexpr uint64_t kBlob = 512 * 1024;

class DiskFullTest : public LumicoreTest {
 protected:
  void SetUp() override {
    if (auto why = SmallTmpfs::Unavailable()) GTEST_SKIP() << *why;
    LumicoreTest::SetUp();
  }
  void ExpectIntact(const Build& b) {
    EXPECT_EQ(Read(installDir + "/" + b.version + "/lib/server.js"), "// server " + b.version + "\n");
    EXPECT_EQ(Read(installDir + "/" + b.version + "/docs/index.html"), "<h1>Lumicore " + b.version + "</h1>\n");
  }
};

// Download file, staging copy and extraction each meet the full temporary directory in turn.
TEST_F(DiskFullTest, AFullTemporaryDirectoryFailsEachStepCleanly) {
  Build old = Publish("2026.01.0-5");
  ServeReleases({old});
  ASSERT_EQ(Run({"--yes"}).exit_code, 0);
  Build b = Publish("2026.02.0-109", "releases", "", kBlob);
  ServeReleases({b, old});
  const uint64_t archive = std::filesystem::file_size(b.localArchive);
  struct Case {
    uint64_t size;
    std::string error;  // how the error line begins
    int docsHits;       // docs requests so far: only a verified, staged archive brings one
  } cases[] = {
      {archive / 2, "Error: download failed: failed to write download to temp file: write " + tmpDir + "/", 0},
      {archive + archive / 2, "Error: downloaded file validation failed: ", 0},
      {2 * archive + kBlob / 2,
       "Error: extraction failed: tar extraction failed: exit status 2: no space left on device in " + tmpDir + "/", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    SmallTmpfs tmp(tmpDir, c.size);
    auto r = Run({"--yes"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(ErrorLine(r.err).starts_with(c.error)) << r.err;
    EXPECT_TRUE(Contains(ErrorLine(r.err), "no space left on device")) << r.err;
    EXPECT_EQ(TempEntries(), std::vector<std::string>{});
    EXPECT_EQ(InstallEntries(), (std::vector<std::string>{old.version, "bundled"}));
    ExpectIntact(old);
    EXPECT_EQ(cdn->Hits(b.docsPath), c.docsHits);
  }
}

// The install directory's file system: a version that cannot fit is refused before any copying, and
// documentation that cannot fit is only a warning with nothing partial left.
TEST_F(DiskFullTest, AFullInstallDirectoryRefusesEarlyAndKeepsWhatWasThere) {
  installDir = root + "/small-install";
  SmallTmpfs fs(installDir, 2 * kBlob);
  ASSERT_EQ(mkdir((installDir + "/bundled").c_str(), 0755), 0);
  Build old = Publish("2026.01.0-5");
  ServeReleases({old});
  ASSERT_EQ(Run({"--yes"}).exit_code, 0);

  Build big = Publish("2026.02.0-109", "releases", "", 4 * kBlob);
  ServeReleases({big, old});
  auto r = Run({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(ErrorLine(r.err).starts_with("Error: installation failed: not enough free space in " + installDir +
                                           ": the new version needs "))
      << r.err;
  EXPECT_EQ(InstallEntries(), (std::vector<std::string>{old.version, "bundled"}));
  ExpectIntact(old);

  // Room for the version, not for its documentation.
  Build fits = Publish("2026.03.0-7", "releases", "", kBlob);
  ServeReleases({fits, old});
  auto docs = Run({"--yes"});
  ASSERT_EQ(docs.exit_code, 0) << docs.err;
  EXPECT_TRUE(Contains(docs.out, "Warning: Could not install Lumicore docs bundle.\n")) << docs.out;
  EXPECT_TRUE(Contains(docs.err, "no space left on device")) << docs.err;
  EXPECT_EQ(InstallEntries(), (std::vector<std::string>{old.version, fits.version, "bundled"}));
  EXPECT_EQ(std::filesystem::exists(installDir + "/" + fits.version + "/docs"), false);
  std::vector<std::string> inVersion;
  for (const auto& e : std::filesystem::directory_iterator(installDir + "/" + fits.version)) {
    inVersion.push_back(e.path().filename());
  }
  std::sort(inVersion.begin(), inVersion.end());
  EXPECT_EQ(inVersion, (std::vector<std::string>{"bin", "lib"})) << "no private docs directory left";
  ExpectIntact(old);
}

}  // namespace
}  // namespace lumicore_test
