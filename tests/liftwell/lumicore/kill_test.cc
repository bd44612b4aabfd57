// kill -9 at random moments of `liftwell lumicore` installs: whatever the moment, no version directory
// is partial, the documentation is the old or the new one, and the next ordinary run succeeds and
// removes what the killed run left in the install directory.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"
#include "liftwell/internal/installer/version.h"
#include "tests/liftwell/lumicore/fixture.h"
#include "tests/support/wait_for.h"

namespace lumicore_test {
namespace {

using Clock = std::chrono::steady_clock;

class KillTest : public LumicoreTest {
 protected:
  void RunAndKill(const std::vector<std::string>& argv, std::chrono::microseconds delay) {
    testing_support::RunAndKill(argv, Env(), delay);
  }

  // Every version directory is complete; the docs, where present, are one whole bundle.
  void ExpectNoPartialVersion(const std::vector<Build>& builds) {
    for (const auto& name : InstallEntries()) {
      if (!installer::IsVersionString(name)) continue;
      auto b = std::find_if(builds.begin(), builds.end(), [&](const Build& x) { return x.version == name; });
      ASSERT_NE(b, builds.end()) << name;
      const std::string dir = installDir + "/" + name;
      EXPECT_EQ(Read(dir + "/lib/server.js"), "// server " + name + "\n") << name;
      EXPECT_TRUE(Exists(dir + "/bin/lumicore-server")) << name;
      EXPECT_EQ(std::filesystem::file_size(dir + "/lib/blob.bin"), kBlob) << name;
      if (Exists(dir + "/docs")) {
        EXPECT_EQ(Read(dir + "/docs/index.html"), "<h1>Lumicore " + name + "</h1>\n") << name;
        EXPECT_EQ(std::filesystem::file_size(dir + "/docs/blob.bin"), kBlob) << name;
      }
    }
  }

  // Nothing private is left in the install directory or in any version directory.
  void ExpectNoLeftovers() {
    for (const auto& name : InstallEntries()) {
      EXPECT_FALSE(name.starts_with(".")) << name;
      if (!installer::IsVersionString(name)) continue;
      for (const auto& e : std::filesystem::directory_iterator(installDir + "/" + name)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
      }
    }
  }

  // Removes `dir` once nothing writes into it any more (bounded: an orphaned tar of these small
  // archives ends in well under a second).
  static bool ClearWhenQuiet(const std::string& dir) {
    return testsupport::WaitFor([&] { return static_cast<bool>(base::RemoveAll(dir)); });
  }

  static constexpr uint64_t kBlob = 4 << 20;
};

TEST_F(KillTest, AKilledInstallOrCleanupNeverLeavesAPartialVersion) {
  Build a = Publish("2026.01.0-5", "releases", "", kBlob);
  Build b = Publish("2026.02.0-109", "releases", "", kBlob);
  ServeReleases({b, a});
  const std::vector<std::string> installA = Argv({"--version", a.version, "--force", "--yes"});
  const std::vector<std::string> installB = Argv({"--version", b.version, "--force", "--yes"});
  const std::vector<std::string> cleanup = Argv({"cleanup", "--keep", b.version, "--yes"});
  ASSERT_EQ(testing_support::RunBinary(installA, "", Env()).exit_code, 0);
  // How long an undisturbed install takes bounds the moments at which to kill.
  const auto start = Clock::now();
  auto first = testing_support::RunBinary(installB, "", Env());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int64_t> moment(0, span.count());
  const std::vector<const std::vector<std::string>*> commands = {&installB, &installA, &cleanup};
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    RunAndKill(*commands[i % commands.size()], std::chrono::microseconds(moment(random)));
    ExpectNoPartialVersion({a, b});
    // A kill -9 cannot clean TMPDIR; that is not what this test is about. A tar the killed run
    // started is ended with it, but may still be on its way out: clear it once nothing writes.
    ASSERT_TRUE(ClearWhenQuiet(tmpDir));
    ASSERT_EQ(mkdir(tmpDir.c_str(), 0755), 0);
    // The next ordinary run succeeds and takes the private leftovers with it.
    auto next = testing_support::RunBinary(i % 2 == 0 ? installA : installB, "", Env());
    ASSERT_EQ(next.exit_code, 0) << next.err;
    ExpectNoPartialVersion({a, b});
    ExpectNoLeftovers();
    if (::testing::Test::HasFailure()) break;
  }
}

// kill -9 of liftwell while a program it started runs (tar, or the server binary asked for its
// version), that program having left a helper running in the background: nothing of either lives on.
TEST_F(KillTest, NothingLiftwellStartedOutlivesAKill) {
  struct Case {
    const char* name;
    std::string version;
    bool asTar;  // the program is the tar found on the search path, else the archive's server binary
  } cases[] = {{"server binary", "2026.01.0-5", false}, {"tar", "2026.02.0-109", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = UniqueSleepMarker();
    const std::string program = "#!/bin/sh\nsleep " + marker + " &\nexec sleep " + marker + "\n";
    Build b = Publish(c.version, "releases", c.asTar ? "" : program);
    std::vector<std::string> env = Env();
    if (c.asTar) {
      const std::string bin = workDir + "/bin-" + c.version;
      ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
      WriteFile(bin + "/tar", program, 0755);
      env.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
    }
    testing_support::Spawned run = testing_support::SpawnWithPipes(Argv({"--file", b.localArchive}), env);
    ::close(run.in);
    // Both the program and its helper run.
    testsupport::WaitFor([&] { return testing_support::ProcessesWithArgument(marker).size() >= 2; });
    EXPECT_EQ(testing_support::ProcessesWithArgument(marker).size(), 2u);
    ::kill(run.pid, SIGKILL);
    ::waitpid(run.pid, nullptr, 0);
    ::close(run.out);
    ::close(run.err);
    EXPECT_TRUE(testing_support::AwaitNoProcessWithArgument(marker));
    // What a kill -9 leaves in TMPDIR is not what this test is about.
    ASSERT_TRUE(ClearWhenQuiet(tmpDir));
    ASSERT_EQ(mkdir(tmpDir.c_str(), 0755), 0);
  }
}

}  // namespace
}  // namespace lumicore_test
