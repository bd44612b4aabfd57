// `liftwell lumicore` as an administrator meets it: the built binary against the CDN stand-in over HTTPS.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/install_lock.h"
#include "base/process.h"
#include "tests/support/interactive.h"
#include "tests/liftwell/lumicore/fixture.h"
#include "tests/support/wait_for.h"

namespace lumicore_test {
namespace {

std::string InstalledLines(const std::string& dir, const std::string& v) {
  return "Successfully installed Lumicore " + v + " to " + dir + "/" + v + "\n" +
         "To remove old versions, run: sudo kelvane-server upgrade lumicore cleanup --keep " + v + "\n";
}
const char* kRestart = "Note: Restart Vexla Forgewell for the new version to take effect.\n";

class UpgradeTest : public LumicoreTest {
 protected:
  void ExpectInstalled(const std::string& v, bool docs = true) {
    EXPECT_TRUE(Exists(installDir + "/" + v + "/bin/lumicore-server")) << v;
    EXPECT_TRUE(Exists(installDir + "/" + v + "/lib/server.js")) << v;
    EXPECT_EQ(Exists(installDir + "/" + v + "/docs/index.html"), docs) << v;
  }
};

TEST_F(UpgradeTest, DefaultInstallsTheNewestStableReleaseAfterYes) {
  Build older = Publish("2026.01.0-50");
  Build newest = Publish("2026.02.0-109");
  ServeReleases({newest, older});

  auto r = Run({}, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Latest stable release: 2026.02.0-109 (2026-02-01)\nInstall Lumicore 2026.02.0-109? [y/N]: " +
                       InstalledLines(installDir, "2026.02.0-109") + "Successfully installed Lumicore docs.\n" +
                       kRestart);
  ExpectInstalled("2026.02.0-109");
  EXPECT_EQ(InstallEntries(), (std::vector<std::string>{"2026.02.0-109", "bundled"}));
  EXPECT_EQ(cdn->Hits(newest.archivePath), 1);
  // Log records on standard error carry the component first.
  EXPECT_TRUE(Contains(r.err, "Lumicore upgrade command invoked")) << r.err;
  EXPECT_TRUE(Contains(r.err, "[component: lumicore-upgrade")) << r.err;
  EXPECT_TRUE(Contains(r.err, "Checksum verified")) << r.err;
}

TEST_F(UpgradeTest, DeclinedOrUnansweredPromptCancelsWithoutDownloading) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  for (std::string input : {"n\n", "\n", "", "yes\n"}) {
    auto r = Run({}, input);
    EXPECT_EQ(r.exit_code, 0) << input << r.err;
    EXPECT_EQ(r.out, "Latest stable release: 2026.02.0-109 (2026-02-01)\nInstall Lumicore 2026.02.0-109? [y/N]: "
                     "Upgrade cancelled.\n")
        << input;
  }
  EXPECT_EQ(cdn->Hits(b.archivePath), 0);
  EXPECT_EQ(InstallEntries(), std::vector<std::string>{"bundled"});
}

TEST_F(UpgradeTest, YesInstallsWithoutAnyPrompt) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  auto r = Run({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, InstalledLines(installDir, b.version) + "Successfully installed Lumicore docs.\n" + kRestart);
  ExpectInstalled(b.version);
}

TEST_F(UpgradeTest, LatestAsksTheDailyQuestion) {
  Build b = Publish("2026.03.0-96", "dailies");
  ServeDaily(b);
  const std::string question =
      "WARNING: You are about to install a daily build of Lumicore (version 2026.03.0-96, published 2026-03-10).\n"
      "Daily builds may be unstable and are not recommended for production use.\nContinue? [y/N]: ";
  auto declined = Run({"--latest", "--channel", "daily"}, "n\n");
  EXPECT_EQ(declined.exit_code, 0);
  EXPECT_EQ(declined.out, question + "Upgrade cancelled.\n");
  EXPECT_EQ(cdn->Hits(b.archivePath), 0);

  // Documentation follows the release channel after --latest.
  Build releaseDocs = Publish("2026.03.0-96", "releases");
  auto r = Run({"--latest"}, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, question + InstalledLines(installDir, b.version) + "Successfully installed Lumicore docs.\n" + kRestart);
  EXPECT_EQ(cdn->Hits(releaseDocs.docsPath), 1);
  ExpectInstalled(b.version);
}

TEST_F(UpgradeTest, NamedVersionOnBothChannels) {
  Build stable = Publish("2026.02.0-109");
  ServeReleases({stable});
  auto r = Run({"--version", stable.version});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, InstalledLines(installDir, stable.version) + "Successfully installed Lumicore docs.\n" + kRestart);

  auto missing = Run({"--version", "2026.02.0-110"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(ErrorLine(missing.err).rfind("Error: version resolution failed: ", 0), 0u) << missing.err;

  // A daily build that is no longer the current one: the predictable address, no digest, no date.
  Build current = Publish("2026.03.0-97", "dailies");
  ServeDaily(current);
  Build old = Publish("2026.03.0-96", "dailies");
  auto daily = Run({"--version", old.version, "--channel", "daily"}, "y\n");
  ASSERT_EQ(daily.exit_code, 0) << daily.err;
  EXPECT_EQ(daily.out,
            "WARNING: You are about to install a daily build of Lumicore (version 2026.03.0-96).\n"
            "Daily builds may be unstable and are not recommended for production use.\nContinue? [y/N]: " +
                InstalledLines(installDir, old.version) + "Successfully installed Lumicore docs.\n" + kRestart);
  EXPECT_FALSE(Contains(daily.err, "Checksum verified"));
  EXPECT_EQ(cdn->Hits(old.docsPath), 1);  // the docs of the daily channel
  ExpectInstalled(old.version);
}

// The binary's own answer names the version directory and picks the docs, whatever the metadata said.
TEST_F(UpgradeTest, DetectedVersionWinsOverTheResolvedOne) {
  Build announced = Publish("2026.02.0-109");
  Build real = Publish("2026.02.0-110");
  announced.archivePath = real.archivePath;
  announced.sha256 = real.sha256;
  ServeReleases({announced});
  auto r = Run({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, InstalledLines(installDir, real.version) + "Successfully installed Lumicore docs.\n" + kRestart);
  ExpectInstalled(real.version);
  EXPECT_EQ(InstallEntries(), (std::vector<std::string>{"2026.02.0-110", "bundled"}));
  EXPECT_EQ(cdn->Hits(real.docsPath), 1);
}

TEST_F(UpgradeTest, LocalArchiveNeverContactsTheNetwork) {
  Build b = Publish("2026.02.0-109");
  const std::string before = Read(b.localArchive);
  auto r = Run({"--file", b.localArchive});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, InstalledLines(installDir, b.version) +
                       "Note: Lumicore docs were not installed. To add locally hosted documentation, re-run with "
                       "--docs-file or use --docs-only --version.\n" +
                       kRestart);
  ExpectInstalled(b.version, false);
  EXPECT_EQ(Read(b.localArchive), before);

  auto withDocs = Run({"-f", b.localArchive, "--docs-file", b.localDocs, "--force"});
  ASSERT_EQ(withDocs.exit_code, 0) << withDocs.err;
  EXPECT_EQ(withDocs.out, InstalledLines(installDir, b.version) + "Successfully installed Lumicore docs.\n" + kRestart);
  ExpectInstalled(b.version);
  EXPECT_TRUE(Exists(b.localDocs));
  EXPECT_EQ(cdn->Requests().size(), 0u);

  auto bad = Run({"--file", root + "/work/no-such.tar.gz"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(ErrorLine(bad.err).rfind("Error: file validation failed: ", 0), 0u) << bad.err;
}

TEST_F(UpgradeTest, DocumentationOnlyModes) {
  Build b = Publish("2026.02.0-109");
  auto fromCdn = Run({"--docs-only", "--version", b.version});
  ASSERT_EQ(fromCdn.exit_code, 0) << fromCdn.err;
  EXPECT_EQ(fromCdn.out, "Successfully installed Lumicore docs for version 2026.02.0-109\n");
  EXPECT_TRUE(Exists(installDir + "/" + b.version + "/docs/index.html"));
  EXPECT_EQ(cdn->Hits(b.docsPath), 1);
  EXPECT_EQ(cdn->Hits(b.archivePath), 0);

  auto local = Run({"--docs-file", b.localDocs, "--version", "2026.01.0-7"});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_EQ(local.out, "Successfully installed Lumicore docs for version 2026.01.0-7\n");
  EXPECT_TRUE(Exists(installDir + "/2026.01.0-7/docs/index.html"));
  EXPECT_TRUE(Exists(b.localDocs));

  auto gone = Run({"--docs-only", "--version", "2026.09.0-1"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(ErrorLine(gone.err).rfind("Error: docs download failed: ", 0), 0u) << gone.err;
}

// The download's own failures already begin with "download failed": the error line says it once.
TEST_F(UpgradeTest, AFailedDownloadSaysDownloadFailedOnce) {
  Build b = Publish("2026.02.0-109");
  const std::string archiveUrl = cdn->Url() + b.archivePath;
  const std::string docsUrl = cdn->Url() + b.docsPath;
  cdn->Set(b.archivePath, {.status = 500});
  cdn->Set(b.docsPath, {.status = 500});
  struct Case {
    const char* name;
    std::string releases;  // the channel's metadata, when the case needs it
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"a release without a URL",
       R"({"releases":[{"version":")" + b.version + R"(","pub_date":"2026-02-01","sha256hash":")" + b.sha256 +
           R"("}]})",
       {"--yes"},
       "Error: download failed: Get \"\": unsupported protocol scheme \"\"\n"},
      {"an archive answered with 500", "", {"--yes"}, "Error: download failed: HTTP 500 from " + archiveUrl + "\n"},
      {"documentation answered with 500", "", {"--docs-only", "--version", b.version},
       "Error: docs download failed: HTTP 500 from " + docsUrl + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.releases.empty()) {
      ServeReleases({b});
    } else {
      cdn->Set(ReleasesPath(), {.body = c.releases});
    }
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(ErrorLine(r.err), c.error) << r.err;
  }
}

TEST_F(UpgradeTest, RefusedCommandLinesMakeNoRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--file", "a.tar.gz", "--latest"}, "Error: option file cannot be set along with option latest\n"},
      {{"--latest", "--channel", "release"}, "Error: --latest only supports the daily channel\n"},
      {{"--file", "a.tar.gz", "--channel", "daily"}, "Error: --channel requires --version or --latest to be specified\n"},
      {{"--docs-only", "--version", "2026.02.0-1", "--channel", "nightly"},
       "Error: invalid channel \"nightly\": must be one of release, daily\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(cdn->Requests().size(), 0u);
}

TEST_F(UpgradeTest, ChecksumMismatchFailsAndLeavesNothing) {
  Build b = Publish("2026.02.0-109");
  b.sha256 = std::string(64, '0');
  ServeReleases({b});
  auto r = Run({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "Error: checksum verification failed: checksum mismatch: expected " +
                                  std::string(64, '0') + ", got ")) << r.err;
  EXPECT_EQ(InstallEntries(), std::vector<std::string>{"bundled"});
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
  EXPECT_EQ(cdn->Hits(b.docsPath), 0) << "no documentation for an archive that failed its digest";
}

// The documentation bundle is asked for only once the archive has arrived whole and matched its digest:
// a refused, cut or stalled archive brings no docs request at all.
TEST_F(UpgradeTest, NoDocsRequestForAnArchiveThatDidNotArrive) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  const testsupport::Route archives[] = {
      {.status = 404},
      {.status = 500},
      {.generated_size = 1 << 20, .cut_after = 1000},
  };
  for (const auto& route : archives) {
    cdn->Set(b.archivePath, route);
    auto r = Run({"--yes"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(TempEntries(), std::vector<std::string>{});
  }
  EXPECT_EQ(InstallEntries(), std::vector<std::string>{"bundled"});
  EXPECT_EQ(cdn->Hits(b.docsPath), 0);
}

TEST_F(UpgradeTest, FailedDownloadsAreErrorsAndMissingDocsOnlyAWarning) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  for (int status : {404, 403}) {
    cdn->Set(b.archivePath, {.status = status});
    auto r = Run({"--yes"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")).rfind("Error: download failed: ", 0), 0u) << r.err;
    EXPECT_TRUE(Contains(r.err, "Download failed")) << r.err;  // also logged at ERROR
  }
  EXPECT_EQ(InstallEntries(), std::vector<std::string>{"bundled"});

  cdn->Set(b.archivePath, {.body = Read(b.localArchive)});
  cdn->Set(b.docsPath, {.status = 404});
  auto r = Run({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, InstalledLines(installDir, b.version) + "Warning: Could not download Lumicore docs bundle.\n" + kRestart);
  EXPECT_TRUE(Contains(r.err, "Failed to download docs bundle, skipping")) << r.err;
  ExpectInstalled(b.version, false);
}

TEST_F(UpgradeTest, ExistingVersionNeedsForce) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  ASSERT_EQ(Run({"--yes"}).exit_code, 0);
  std::ofstream(installDir + "/" + b.version + "/stale.txt") << "left by an earlier install\n";

  auto again = Run({"--yes"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err.substr(again.err.rfind("Error: ")).rfind("Error: installation failed: ", 0), 0u) << again.err;
  EXPECT_TRUE(Exists(installDir + "/" + b.version + "/stale.txt"));

  auto forced = Run({"--yes", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_FALSE(Exists(installDir + "/" + b.version + "/stale.txt"));
  ExpectInstalled(b.version);
}

TEST_F(UpgradeTest, OrdinaryUserIsRefusedBeforeAnyRequest) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  auto argv = Argv({"--yes"});
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  auto r = testing_support::RunBinary(argv, "", Env());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")), "Error: nobody does not have write permission to " + installDir + "\n");
  EXPECT_EQ(cdn->Requests().size(), 0u);
}

TEST_F(UpgradeTest, ASecondCommandOnTheSameInstallDirectoryIsRefused) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  auto held = base::LockInstallDir(installDir);
  ASSERT_TRUE(held);
  auto r = Run({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")),
            "Error: another liftwell command is changing " + installDir + "; try again when it has finished\n");
  EXPECT_EQ(cdn->Hits(b.archivePath), 0);
}

TEST_F(UpgradeTest, InterruptedStalledDownloadLeavesNothingAndEndsByTheSignal) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  cdn->Set(b.archivePath, {.generated_size = 1 << 20, .silence_after_headers = true});
  // SIGHUP: the terminal or SSH session went away; SIGQUIT: Ctrl-\.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    testsupport::Interactive run(Argv({"--yes"}), Env());
    // The archive's request has arrived and a download file exists: the signal lands while the body is
    // awaited.
    const int hits = cdn->Hits(b.archivePath);
    testsupport::WaitFor([&] { return cdn->Hits(b.archivePath) != hits && !TempEntries().empty(); });
    ASSERT_FALSE(TempEntries().empty());
    // One download file: the archive's. The documentation waits for a verified archive.
    EXPECT_EQ(TempEntries().size(), 1u);
    run.Signal(sig);
    auto r = run.Finish();
    EXPECT_EQ(r.signal, sig) << r.out << r.err;
    EXPECT_EQ(TempEntries(), std::vector<std::string>{});
    EXPECT_EQ(InstallEntries(), std::vector<std::string>{"bundled"});
  }
  EXPECT_EQ(cdn->Hits(b.docsPath), 0);
}

// `liftwell lumicore --yes | head -c0`: the success line finds nobody reading. The run stops there as
// an interrupt stops it (the version is complete, the documentation step never starts), removes its
// temporary files and ends by SIGPIPE.
TEST_F(UpgradeTest, AClosedOutputStopsTheRunRemovesItsFilesAndEndsBySigpipe) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  auto r = testing_support::RunWithoutReader(Argv({"--yes"}), 1, Env());
  EXPECT_EQ(r.signal, SIGPIPE) << r.err;
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
  EXPECT_EQ(InstallEntries(), (std::vector<std::string>{b.version, "bundled"}));
  ExpectInstalled(b.version, false);

  // Nobody reads standard error: the first log record stops the run before anything is fetched.
  std::filesystem::remove_all(installDir + "/" + b.version);
  auto quiet = testing_support::RunWithoutReader(Argv({"--yes"}), 2, Env());
  EXPECT_EQ(quiet.signal, SIGPIPE) << quiet.out;
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
  EXPECT_EQ(InstallEntries(), std::vector<std::string>{"bundled"});
  EXPECT_EQ(cdn->Hits(b.archivePath), 1);
}

TEST_F(UpgradeTest, InterruptWhileTheServerBinaryRunsStopsItAndLeavesNothing) {
  const std::string marker = root + "/binary-started";
  Build b = Publish("2026.02.0-109", "releases", "#!/bin/sh\ntouch " + marker + "\nexec sleep 600\n");
  testsupport::Interactive run(Argv({"--file", b.localArchive}), Env());
  ASSERT_TRUE(testsupport::WaitFor([&] { return Exists(marker); }));
  // Were the binary waited out instead of stopped, the run would outlast the test's time limit.
  run.Signal(SIGTERM);
  auto r = run.Finish();
  EXPECT_EQ(r.signal, SIGTERM) << r.out << r.err;
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
  EXPECT_EQ(InstallEntries(), std::vector<std::string>{"bundled"});
}

// A server binary that leaves a child running in the background with its output: the version it
// printed is taken when it exits (not when the child lets go of the output, which may be never), and
// the child does not outlive the run.
TEST_F(UpgradeTest, AServerBinaryThatLeavesAChildRunningIsAnsweredAtOnceAndTheChildEnded) {
  const std::string marker = UniqueSleepMarker();
  Build b = Publish("2026.02.0-109", "releases",
                    "#!/bin/sh\nsleep " + marker + " &\necho \"Lumicore Server 2026.02.0 build 109\"\n");
  auto r = Run({"--file", b.localArchive});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, InstalledLines(installDir, b.version))) << r.out;
  ExpectInstalled(b.version, false);
  EXPECT_TRUE(testing_support::AwaitNoProcessWithArgument(marker));
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
}

TEST_F(UpgradeTest, InterruptAtThePromptEndsTheRunBeforeAnyDownload) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  testsupport::Interactive run(Argv({}), Env());
  ASSERT_TRUE(run.WaitForOutput("Install Lumicore 2026.02.0-109? [y/N]: "));
  run.Signal(SIGINT);
  // Finish closes the input: the run must have ended by the signal first, or the end of input would
  // answer no.
  ASSERT_TRUE(run.WaitForEnd());
  auto r = run.Finish();
  EXPECT_EQ(r.signal, SIGINT) << r.out << r.err;
  EXPECT_EQ(cdn->Hits(b.archivePath), 0);
}

// Which records reach standard error for each verbosity, given before or after the command name.
TEST_F(UpgradeTest, VerbosityChoosesTheLevelsOnStandardError) {
  Build b = Publish("2026.02.0-109");
  ServeReleases({b});
  cdn->Set(b.archivePath, {.status = 404});  // INFO and DEBUG records, then an ERROR record
  struct Case {
    std::string level;
    bool info, debug;
  } cases[] = {{"0", false, false}, {"1", true, false}, {"2", true, true}, {"7", true, true}, {"-3", false, false}};
  for (const auto& c : cases) {
    for (bool before : {true, false}) {
      SCOPED_TRACE(c.level + (before ? " before" : " after"));
      RunResult r = before ? Run({"--yes"}, "", {"-v", c.level}) : Run({"--yes", "-v", c.level});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(Contains(r.err, "Lumicore upgrade command invoked"), c.info) << r.err;
      EXPECT_EQ(Contains(r.err, "Parsed flags"), c.debug) << r.err;
      EXPECT_TRUE(Contains(r.err, "Download failed")) << r.err;
      EXPECT_TRUE(Contains(r.err, "Error: download failed: ")) << r.err;
    }
  }
}

}  // namespace
}  // namespace lumicore_test

namespace lumicore_test {
namespace {

// Runs liftwell with standard error on a terminal and returns everything the terminal received.
std::string RunOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  // Neither end is left to the program beyond its standard error.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // getenv takes the first match: the test's own entries go first.
  std::vector<std::string> envs = env;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  base::ProcessSpec spec{.argv = argv, .env = envs};
  spec.stderr_mode = base::Output::kFd;
  spec.stderr_fd = slave;
  auto child = base::StartProcess(spec);
  close(slave);
  std::string seen;
  if (child) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the last holder of the terminal is gone
      seen.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(child->pid, &status, 0);
  }
  close(master);
  return seen;
}

// On a terminal a download draws one self-updating line on standard error; into a pipe nothing of it.
TEST_F(UpgradeTest, ProgressLineOnlyOnATerminal) {
  cdn->Set("/lumicore/releases/docs/lumicore-forgewell-docs-2026.02.0-1.zip", {.generated_size = 64 << 20});
  std::vector<std::string> args{"--docs-only", "--version", "2026.02.0-1"};
  std::string terminal = RunOnTerminal(Argv(args), Env());
  EXPECT_NE(terminal.find("MiB"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find('\r'), std::string::npos);
  EXPECT_NE(terminal.find("Error: docs installation failed: "), std::string::npos) << terminal;

  auto piped = Run(args);
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.err.find("MiB"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace lumicore_test
