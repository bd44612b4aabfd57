// `liftwell lumicore --check`: the build the same flags would install, resolved from the metadata alone,
// said installed (exit 0) or available (exit 100), as text or as JSON.
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/install_lock.h"
#include "tests/liftwell/lumicore/fixture.h"

namespace lumicore_test {
namespace {

using nlohmann::json;

class CheckTest : public LumicoreTest {
 protected:
  // What a check must never do: download an archive or a docs bundle, or change the install directory.
  void ExpectNothingFetchedOrWritten(const std::vector<Build>& builds, const std::vector<std::string>& entries) {
    for (const Build& b : builds) {
      EXPECT_EQ(cdn->Hits(b.archivePath), 0) << b.version;
      EXPECT_EQ(cdn->Hits(b.docsPath), 0) << b.version;
    }
    EXPECT_EQ(InstallEntries(), entries);
  }
};

TEST_F(CheckTest, LatestStableReleaseAvailableThenInstalled) {
  Build older = Publish("2026.01.0-50");
  Build newest = Publish("2026.02.0-109");
  ServeReleases({older, newest});
  ASSERT_EQ(mkdir((installDir + "/2026.01.0-50").c_str(), 0755), 0);

  // No prompt although the upgrade would ask: the input is never read.
  auto available = Run({"--check"});
  EXPECT_EQ(available.exit_code, 100) << available.err;
  EXPECT_EQ(available.out, "Lumicore 2026.02.0-109 (release) is available: run sudo kelvane-server upgrade lumicore "
                           "--version 2026.02.0-109 --install-dir '" + installDir + "'.\n");
  auto doc = Run({"--check", "--json"});
  EXPECT_EQ(doc.exit_code, 100) << doc.err;
  EXPECT_EQ(json::parse(doc.out), (json{{"channel", "release"},
                                        {"version", "2026.02.0-109"},
                                        {"installed", false},
                                        {"url", cdn->Url() + newest.archivePath}}));
  ExpectNothingFetchedOrWritten({older, newest}, {"2026.01.0-50", "bundled"});

  ASSERT_EQ(mkdir((installDir + "/2026.02.0-109").c_str(), 0755), 0);
  auto installed = Run({"--check"});
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.out, "Lumicore 2026.02.0-109 (release) is installed.\n");
  auto installedDoc = Run({"--json", "--check"});
  EXPECT_EQ(installedDoc.exit_code, 0) << installedDoc.err;
  EXPECT_EQ(json::parse(installedDoc.out)["installed"], true);
}

// The command it names installs exactly that build: run as given, it installs the version, and the
// next check says installed.
TEST_F(CheckTest, TheNamedCommandInstallsTheBuild) {
  Build daily = Publish("2026.03.0-96", "dailies");
  ServeDaily(daily);
  auto r = Run({"--check", "--latest"});
  ASSERT_EQ(r.exit_code, 100) << r.err;
  const std::string prefix = "Lumicore 2026.03.0-96 (daily) is available: run sudo kelvane-server upgrade lumicore ";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  EXPECT_EQ(r.out, prefix + "--version 2026.03.0-96 --channel daily --install-dir '" + installDir + "'.\n");
  ExpectNothingFetchedOrWritten({daily}, {"bundled"});

  auto install = Run({"--version", "2026.03.0-96", "--channel", "daily", "--yes"});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  auto again = Run({"--check", "--latest", "--channel", "daily", "--json"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(json::parse(again.out), (json{{"channel", "daily"},
                                          {"version", "2026.03.0-96"},
                                          {"installed", true},
                                          {"url", cdn->Url() + daily.archivePath}}));
}

TEST_F(CheckTest, NamedVersionOnItsChannel) {
  Build release = Publish("2026.02.0-109");
  ServeReleases({release});
  auto r = Run({"--check", "--version", "2026.02.0-109"});
  EXPECT_EQ(r.exit_code, 100) << r.err;
  EXPECT_EQ(r.out, "Lumicore 2026.02.0-109 (release) is available: run sudo kelvane-server upgrade lumicore "
                   "--version 2026.02.0-109 --install-dir '" + installDir + "'.\n");

  // A daily build that is no longer the current one: its predictable address.
  Build current = Publish("2026.03.0-96", "dailies");
  Build old = Publish("2026.03.0-90", "dailies");
  ServeDaily(current);
  auto daily = Run({"--check", "--version", old.version, "--channel", "daily", "--json"});
  EXPECT_EQ(daily.exit_code, 100) << daily.err;
  EXPECT_EQ(json::parse(daily.out), (json{{"channel", "daily"},
                                          {"version", old.version},
                                          {"installed", false},
                                          {"url", cdn->Url() + old.archivePath}}));
  ExpectNothingFetchedOrWritten({release, current, old}, {"bundled"});
}

// Read-only: an ordinary user may ask, while another command holds the lock; an install directory
// that does not exist yet holds nothing.
TEST_F(CheckTest, NeedsNoWriteAccessNoLockAndNoInstallDirectory) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  auto held = base::LockInstallDir(installDir);
  ASSERT_TRUE(held);
  auto argv = Argv({"--check", "--json"});
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  // The stand-in's certificate where that user can read it.
  std::ofstream(root + "/ca.pem") << Read(cdn->CaFile());
  ASSERT_EQ(chmod((root + "/ca.pem").c_str(), 0644), 0);
  std::vector<std::string> env = Env();
  env.push_back("SSL_CERT_FILE=" + root + "/ca.pem");
  auto r = testing_support::RunBinary(argv, "", env);
  EXPECT_EQ(r.exit_code, 100) << r.err;
  EXPECT_EQ(json::parse(r.out)["version"], "2026.02.0-109");

  auto fresh = testing_support::RunBinary(
      {testing_support::BinPath("liftwell"), "lumicore", "--check", "--install-dir", root + "/not-yet"}, "", Env());
  EXPECT_EQ(fresh.exit_code, 100) << fresh.err;
  EXPECT_FALSE(Exists(root + "/not-yet"));
}

// Whatever keeps the question from being answered fails as the upgrade would: exit status 1, the
// error on standard error, nothing on standard output, text or JSON.
TEST_F(CheckTest, FailuresAreExitStatusOneWithNothingOnStandardOutput) {
  cdn->Set(ReleasesPath(), {.status = 500});  // and the daily channel publishes nothing
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--check"}, "Error: failed to resolve latest stable release: "},
      {{"--check", "--json"}, "Error: failed to resolve latest stable release: "},
      {{"--check", "--version", "2026.02.0-1", "--json"}, "Error: version resolution failed: "},
      {{"--check", "--latest", "--json"}, "Error: failed to resolve latest daily: "},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_EQ(ErrorLine(r.err).rfind(c.error, 0), 0u) << r.err;
  }
}

TEST_F(CheckTest, FlagsItDoesNotTakeAreRefusedBeforeAnyRequest) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--check", "--file", b.localArchive}, "Error: --check cannot be used with --file\n"},
      {{"--check", "--docs-only", "--version", b.version}, "Error: --check cannot be used with --docs-only\n"},
      {{"--check", "--version", b.version, "--docs-file", b.localDocs}, "Error: --check cannot be used with --docs-file\n"},
      {{"--check", "--force"}, "Error: --check cannot be used with --force\n"},
      {{"--json"}, "Error: --json requires --check to be specified\n"},
      {{"--json", "--version", b.version}, "Error: --json requires --check to be specified\n"},
      {{"--check", "--channel", "daily"}, "Error: --channel requires --version or --latest to be specified\n"},
      {{"cleanup", "--check"}, "Error: The following argument was not expected: --check\n"},
      {{"list", "--check"}, "Error: The following argument was not expected: --check\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.error) << testing::PrintToString(c.args);
  }
  EXPECT_EQ(cdn->Hits(ReleasesPath()), 0);
  EXPECT_EQ(InstallEntries(), std::vector<std::string>{"bundled"});
}

}  // namespace
}  // namespace lumicore_test
