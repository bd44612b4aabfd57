// `liftwell lumicore cleanup` against install directories the tests lay out themselves.
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "base/files.h"
#include "base/install_lock.h"
#include "tests/liftwell/lumicore/fixture.h"

namespace lumicore_test {
namespace {

const char* kAll = "  2025.09.0-100\n  2025.09.0-99\n  2026.01.0-5\n  2026.02.0-9\n";

TEST_F(CleanupTest, PromptListsEveryVersionInByteOrderAndRemovesAfterYes) {
  const std::string prompt =
      "WARNING: Ensure these versions are not in use by the server or active sessions before removing.\n"
      "Check the active version with: sudo kelvane-server lumicore-version\n"
      "The following version(s) will be removed:\n" + std::string(kAll) + "Remove these versions? [y/N]: ";
  for (std::string input : {"", "n\n"}) {
    auto declined = Cleanup({}, input);
    EXPECT_EQ(declined.exit_code, 0);
    EXPECT_EQ(declined.out, prompt + "Cleanup cancelled.\n");
  }
  auto r = Cleanup({}, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, prompt + "Removed old version(s): 2025.09.0-100, 2025.09.0-99, 2026.01.0-5, 2026.02.0-9\n");
  EXPECT_EQ(InstallEntries(), (std::vector<std::string>{"2026.02", "bundled", "notes"}));
  EXPECT_NE(r.err.find("[component: lumicore-cleanup"), std::string::npos) << r.err;
}

TEST_F(CleanupTest, KeepPreservesOneVersion) {
  auto unknown = Cleanup({"--keep", "2026.02.0-10"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.substr(unknown.err.rfind("Error: ")),
            "Error: version \"2026.02.0-10\" not found in " + installDir + "\n");

  auto r = Cleanup({"--keep", "2026.02.0-9", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed old version(s): 2025.09.0-100, 2025.09.0-99, 2026.01.0-5\n");
  EXPECT_EQ(InstallEntries(), (std::vector<std::string>{"2026.02", "2026.02.0-9", "bundled", "notes"}));

  auto nothing = Cleanup({"--keep", "2026.02.0-9"});
  EXPECT_EQ(nothing.exit_code, 0);
  EXPECT_EQ(nothing.out, "No old versions to remove.\n");
}

// A version directory is renamed to a private name before it is deleted; one that a killed run left
// under that name counts as nothing and goes with the next run that holds the lock.
TEST_F(CleanupTest, VersionsLeftHalfRemovedByAKilledRunGoWithTheNextLockedRun) {
  const std::string left = installDir + "/.lumicore-remove-123";
  for (const auto& d : {left, left + "/bin"}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  std::ofstream(left + "/bin/lumicore-server") << "#!/bin/sh\n";
  auto dry = Cleanup({"--dry-run"});
  EXPECT_EQ(dry.out, "The following version(s) would be removed:\n" + std::string(kAll));
  EXPECT_TRUE(Exists(left));
  auto r = Cleanup({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed old version(s): 2025.09.0-100, 2025.09.0-99, 2026.01.0-5, 2026.02.0-9\n");
  EXPECT_EQ(InstallEntries(), (std::vector<std::string>{"2026.02", "bundled", "notes"}));
}

// A cleanup that finds nothing to remove still sweeps what a killed run left, and says what it always
// says; while another command holds the lock, that command's private files are not its to sweep.
TEST_F(CleanupTest, ACleanupWithNothingToRemoveStillSweepsUnderTheLock) {
  const std::string left = installDir + "/.lumicore-remove-456";
  ASSERT_EQ(Cleanup({"--yes"}).exit_code, 0);
  for (bool otherCommand : {true, false}) {
    SCOPED_TRACE(otherCommand ? "lock held by another command" : "lock free");
    ASSERT_TRUE(base::MkdirAll(left + "/bin", 0755));
    std::optional<base::InstallDirLock> held;
    if (otherCommand) held.emplace(*base::LockInstallDir(installDir));
    auto r = Cleanup({"--yes"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "No old versions to remove.\n");
    EXPECT_EQ(Exists(left), otherCommand);
  }
  // A dry run changes nothing.
  ASSERT_TRUE(base::MkdirAll(left, 0755));
  EXPECT_EQ(Cleanup({"--dry-run"}).out, "No old versions to remove.\n");
  EXPECT_TRUE(Exists(left));
}

// A version that a running process uses (here as its working directory) is kept with a line naming
// the process, in the dry run too; the summary names only what was removed.
TEST_F(CleanupTest, VersionsInUseByARunningProcessAreKept) {
  const pid_t user = testing_support::StartUser({"/bin/sleep", "600"}, installDir + "/2026.01.0-5");
  const std::string keeping = "Keeping 2026.01.0-5: process " + std::to_string(user) + " (sleep) is using it.\n";
  auto dry = Cleanup({"--dry-run"});
  EXPECT_EQ(dry.out, keeping + "The following version(s) would be removed:\n  2025.09.0-100\n  2025.09.0-99\n  2026.02.0-9\n");
  auto r = Cleanup({"--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, keeping + "Removed old version(s): 2025.09.0-100, 2025.09.0-99, 2026.02.0-9\n");
  EXPECT_EQ(InstallEntries(), (std::vector<std::string>{"2026.01.0-5", "2026.02", "bundled", "notes"}));
  auto only = Cleanup({"--yes"});
  EXPECT_EQ(only.out, keeping + "No old versions to remove.\n");
  testing_support::StopUser(user);
  EXPECT_EQ(Cleanup({"--yes"}).out, "Removed old version(s): 2026.01.0-5\n");
}

TEST_F(CleanupTest, DryRunChangesNothingAndNeedsNoWriteAccessNorLock) {
  auto held = base::LockInstallDir(installDir);
  ASSERT_TRUE(held);
  auto argv = Argv({"cleanup", "--dry-run"});
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  auto r = testing_support::RunBinary(argv, "", Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "The following version(s) would be removed:\n" + std::string(kAll));
  EXPECT_EQ(InstallEntries().size(), 7u);

  auto unknown = Cleanup({"--dry-run", "--keep", "2027.01.0-1"});
  EXPECT_EQ(unknown.exit_code, 1);

  // Without --dry-run the same user is refused, and a second command is refused while the lock is held.
  argv = Argv({"cleanup", "--yes"});
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  auto refused = testing_support::RunBinary(argv, "", Env());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.substr(refused.err.rfind("Error: ")),
            "Error: nobody does not have write permission to " + installDir + "\n");
  auto locked = Cleanup({"--yes"});
  EXPECT_EQ(locked.exit_code, 1);
  EXPECT_EQ(locked.err.substr(locked.err.rfind("Error: ")),
            "Error: another liftwell command is changing " + installDir + "; try again when it has finished\n");
  EXPECT_EQ(InstallEntries().size(), 7u);
}

TEST_F(CleanupTest, MissingBundledRemovesNothing) {
  ASSERT_EQ(rmdir((installDir + "/bundled").c_str()), 0);
  auto r = Cleanup({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")).rfind("Error: cleanup completed with errors: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Cleanup completed with errors"), std::string::npos) << r.err;
  EXPECT_EQ(InstallEntries().size(), 6u);
  ASSERT_EQ(mkdir((installDir + "/bundled").c_str(), 0755), 0);
}

TEST_F(CleanupTest, UnreadableInstallDirectory) {
  std::string missing = root + "/no-such";
  auto r = testing_support::RunBinary(
      {testing_support::BinPath("liftwell"), "lumicore", "cleanup", "--install-dir", missing}, "", Env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")).rfind("Error: failed to list installed versions: ", 0), 0u) << r.err;
}

// Options written before "cleanup" belong to the upgrade command; taken silently, --install-dir there
// would leave the directory it names alone and clean the default one instead.
TEST_F(CleanupTest, UpgradeOptionsBeforeTheSubcommandAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--install-dir", installDir, "cleanup", "--yes"},
      {"--yes", "cleanup", "--install-dir", installDir},
      {"--force", "cleanup", "--yes", "--install-dir", installDir},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {testing_support::BinPath("liftwell"), "lumicore"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing_support::RunBinary(argv, "", Env());
    EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: The following argument was not expected: " + args.front() + "\n");
  }
  EXPECT_EQ(InstallEntries().size(), 7u);
}

}  // namespace
}  // namespace lumicore_test
