// kill -9 at random moments of `liftwell lumicore` installs: whatever the moment, no version directory
// is partial, the documentation is the old or the new one, and the next ordinary run succeeds and
// removes what the killed run left in the install directory.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"
#include "liftwell/internal/installer/version.h"
#include "tests/liftwell/lumicore/fixture.h"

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
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!base::RemoveAll(dir)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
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
    // started goes on writing there until it ends, so clear it once that tar is done.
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

}  // namespace
}  // namespace lumicore_test
