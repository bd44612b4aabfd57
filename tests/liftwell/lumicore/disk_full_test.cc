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
    // Docs requests so far, at most: none before the archive is verified and staged. After that the
    // bundle's download starts beside the extraction, and a run whose extraction fails at once may
    // stop it before its request has gone out.
    int maxDocsHits;
  } cases[] = {
      {archive / 2, "Error: download failed: failed to write download to temp file: write " + tmpDir + "/", 0},
      {archive + archive / 2, "Error: downloaded file validation failed: ", 0},
      {2 * archive + kBlob / 2,
       "Error: extraction failed: tar extraction failed: exit status 2: no space left on device in " + tmpDir + "/", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    SmallTmpfs tmp(tmpDir, c.size + testing_support::kSanitizerTmpBytes);
    auto r = Run({"--yes"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(ErrorLine(r.err).starts_with(c.error)) << r.err;
    EXPECT_TRUE(Contains(ErrorLine(r.err), "no space left on device")) << r.err;
    EXPECT_EQ(TempEntries(), std::vector<std::string>{});
    EXPECT_EQ(InstallEntries(), (std::vector<std::string>{old.version, "bundled"}));
    ExpectIntact(old);
    EXPECT_LE(cdn->Hits(b.docsPath), c.maxDocsHits);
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

// The temporary and the install directory on one file system. Where only the version fits, the run ends as the steps one after the other end: the
// version installed, the documentation a warning, nothing partial left; where both fit, both are there.
TEST_F(DiskFullTest, OneFileSystemForBothDirectoriesGivesTheOutcomeOfOneStepAfterTheOther) {
  Build b = Publish("2026.02.0-109", "releases", "", kBlob);
  ServeReleases({b});
  const uint64_t archive = std::filesystem::file_size(b.localArchive);
  const uint64_t zip = std::filesystem::file_size(b.localDocs);
  // Before the documentation is placed, which needs a blob more, the file system holds the staging copy
  // and the unpacked tree (its blob, a few small files); from the CDN also the download and the bundle.
  const uint64_t tree = kBlob + 64 * 1024;
  const uint64_t fromCdn = 2 * archive + zip + tree;
  const uint64_t local = archive + tree;
  const std::vector<std::string> cdnArgs{"--yes"};
  const std::vector<std::string> localArgs{"--file", b.localArchive, "--docs-file", b.localDocs};
  struct Case {
    const std::vector<std::string>& args;
    uint64_t size;
    bool docsFit;
  } cases[] = {
      {cdnArgs, fromCdn + kBlob / 4, false},
      {cdnArgs, fromCdn + 2 * kBlob, true},
      {localArgs, local + kBlob / 4, false},
      {localArgs, local + 2 * kBlob, true},
  };
  const std::string shared = root + "/shared";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    SCOPED_TRACE(c.size);
    SmallTmpfs fs(shared, c.size + testing_support::kSanitizerTmpBytes);
    installDir = shared + "/install";
    tmpDir = shared + "/tmp";
    for (const auto& d : {installDir, installDir + "/bundled", tmpDir}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    auto r = Run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string installed = "Successfully installed Lumicore " + b.version + " to " + installDir + "/" +
                                  b.version + "\n";
    const std::string docsLine =
        c.docsFit ? "Successfully installed Lumicore docs.\n" : "Warning: Could not install Lumicore docs bundle.\n";
    EXPECT_TRUE(Contains(r.out, installed)) << r.out;
    EXPECT_LT(r.out.find(installed), r.out.find(docsLine)) << r.out;
    EXPECT_EQ(Contains(r.err, "no space left on device"), !c.docsFit) << r.err;
    EXPECT_EQ(InstallEntries(), (std::vector<std::string>{b.version, "bundled"}));
    EXPECT_EQ(Read(installDir + "/" + b.version + "/lib/server.js"), "// server " + b.version + "\n");
    EXPECT_EQ(Exists(installDir + "/" + b.version + "/docs/index.html"), c.docsFit);
    std::vector<std::string> inVersion;
    for (const auto& e : std::filesystem::directory_iterator(installDir + "/" + b.version)) {
      inVersion.push_back(e.path().filename());
    }
    std::sort(inVersion.begin(), inVersion.end());
    const std::vector<std::string> expected =
        c.docsFit ? std::vector<std::string>{"bin", "docs", "lib"} : std::vector<std::string>{"bin", "lib"};
    EXPECT_EQ(inVersion, expected) << "no private directory left";
    EXPECT_EQ(TempEntries(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace lumicore_test
