// An install directory with its "bundled" copy, a CDN stand-in over HTTPS that publishes Lumicore
// releases (metadata, archives with a server binary that prints its version, docs bundles), and a way
// to run the built liftwell's lumicore commands against both with a private temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/liftwell/run_binary.h"
#include "tests/support/cdn_standin.h"
#include "tests/support/scratch_dir.h"

namespace lumicore_test {

using testing_support::RunResult;

/// One build on the stand-in.
struct Build {
  std::string version;     // "2026.02.0-109"
  std::string archivePath; // path on the stand-in
  std::string docsPath;    // path on the stand-in
  std::string sha256;      // of the archive
  std::string localArchive;  // the same archive on disk
  std::string localDocs;     // the same docs zip on disk
};

class LumicoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Builds the archive (a top directory with bin/lumicore-server printing `version`) and the docs zip,
  /// and serves them at the predictable addresses of `channel` ("releases" or "dailies").
  /// `script` replaces the server binary's text when given. With `blob`, the archive's lib/blob.bin and
  /// the docs bundle's blob.bin hold that many incompressible bytes.
  Build Publish(const std::string& version, const std::string& channelWord = "releases",
                const std::string& script = "", uint64_t blob = 0);
  /// Serves the release channel's metadata listing these builds (with digests and dates).
  void ServeReleases(const std::vector<Build>& builds);
  /// Serves the daily channel's record for this build.
  void ServeDaily(const Build& b, const std::string& pubDate = "2026-03-10");

  std::string ReleasesPath() const { return "/lumicore/releases/vxf/x86_64/all-releases.json"; }
  std::string DailyPath() const { return "/lumicore/dailies/vxf/x86_64/releases.json"; }

  /// liftwell [pre...] lumicore <args> --install-dir <dir>, with the CDN environment.
  RunResult Run(std::vector<std::string> args, const std::string& input = "",
                const std::vector<std::string>& pre = {});
  std::vector<std::string> Argv(std::vector<std::string> args, const std::vector<std::string>& pre = {}) const;
  std::vector<std::string> Env() const;

  /// Names in the private temporary directory the runs use.
  std::vector<std::string> TempEntries() const;
  /// Names in the install directory, sorted.
  std::vector<std::string> InstallEntries() const;
  static bool Exists(const std::string& path);
  static std::string Read(const std::string& path);

  testsupport::ScratchDir scratch{"lumicore-it-*", "/tmp"};
  std::string root = scratch.path();  // everything of this test lives below
  std::string installDir;  // with "bundled"
  std::string tmpDir;      // TMPDIR of the runs
  std::string workDir;     // archives built by the test
  std::unique_ptr<testsupport::CdnStandin> cdn;
};

/// An install directory with four versions and entries cleanup never offers (a name without the
/// version form, a version-like name that is not one), and cleanup run on it.
class CleanupTest : public LumicoreTest {
 protected:
  void SetUp() override;
  RunResult Cleanup(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "cleanup");
    return Run(args, input);
  }
};

/// Whether `text` contains `part`.
inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// The "Error:" line, which follows the log records on standard error ("" when there is none).
inline std::string ErrorLine(const std::string& err) {
  size_t at = err.rfind("Error: ");
  return at == std::string::npos ? "" : err.substr(at);
}

/// Writes `text` to `path` with the permission bits `mode`; fails the test if it cannot.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);

/// A duration for sleep that no other process has among its arguments ("600.<digits>"): the marker by
/// which a test finds again the processes that a program liftwell started left running.
std::string UniqueSleepMarker();

/// Runs a command (argv[0] looked up on PATH) and fails the test if it does not succeed.
void Sh(const std::vector<std::string>& argv, const std::string& dir = "");

}  // namespace lumicore_test
