// vexla-assistant cleanup: dry run, keep, prompt, nothing to remove, and a slot selected while the
// prompt waits.
#include <filesystem>

#include "base/install_lock.h"
#include "liftwell/internal/assistant/selections.h"
#include "tests/liftwell/assistant/fixture.h"

namespace assistant_cmd_test {
namespace {

using assistant::testing::Exists;

// Only the fixed head of the prompt. The versions and the question are appended by each test,
// since they depend on the slots and on --keep.
constexpr const char* kPrompt =
    "WARNING: running Kelvane Pro sessions keep the version they started with; remove a version only once no "
    "session uses it.\n"
    "The following version(s) will be removed:\n";

// Each test starts with three slots of which 1.5.0 is selected, so 1.4.0 and 1.4.1 are the ones
// cleanup may remove. The bundled copy from the base fixture sits in the install directory itself,
// outside versions/.
class CleanupTest : public AssistantCommandTest {
 protected:
  void SetUp() override {
    // Has to come first: it sets installDir, from which AddSlot and WriteSelections build their
    // paths.
    AssistantCommandTest::SetUp();
    AddSlot("1.4.0", "1.4.0", "p7");
    AddSlot("1.4.1", "1.4.1", "p7");
    AddSlot("1.5.0", "1.5.0", "p7");
    WriteSelections(R"({"selected":{"p7":"1.5.0"}})");
  }
};

TEST_F(CleanupTest, DryRunListsAndChangesNothing) {
  std::string before = assistant::testing::TreeSnapshot(installDir);
  auto r = Run({"cleanup", "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Would remove:\n  1.4.0\n  1.4.1\n");
  EXPECT_EQ(assistant::testing::TreeSnapshot(installDir), before);
}

TEST_F(CleanupTest, PromptDeclinedOrAccepted) {
  // Anything but "y" declines, even "yes", and so does input that ends without an answer.
  // Declining is no error and removes nothing, which is why the rounds can share one store.
  for (std::string answer : {"yes\n", "", "n\n"}) {
    auto r = Run({"cleanup"}, answer);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kPrompt) + "  1.4.0\n  1.4.1\nRemove these versions? [y/N]: Cleanup cancelled.\n");
    EXPECT_TRUE(Exists(Slot("1.4.0")));
  }
  // Blanks around the answer are ignored, so " y" accepts.
  auto r = Run({"cleanup", "--keep", "1.4.1"}, " y\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kPrompt) + "  1.4.0\nRemove these versions? [y/N]: Removed 1 version(s).\n");
  // The list of slots is not a value the log lines show; the record names its component.
  EXPECT_NE(r.err.find("INFO Vexla Assistant versions removed [component: vexla-assistant-cleanup]\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(Slot("1.4.0")));
  EXPECT_TRUE(Exists(Slot("1.4.1")));
  EXPECT_TRUE(Exists(Slot("1.5.0")));

  // 1.5.0 is selected and 1.4.1 is kept, so no candidate is left and the command ends without a
  // prompt.
  auto nothing = Run({"cleanup", "--keep", "1.4.1"});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "No versions to remove.\n");
}

TEST_F(CleanupTest, YesRemovesEveryUnselectedSlot) {
  auto r = Run({"cleanup", "-y"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed 2 version(s).\n");
  EXPECT_FALSE(Exists(Slot("1.4.0")));
  EXPECT_FALSE(Exists(Slot("1.4.1")));
  EXPECT_TRUE(Exists(Slot("1.5.0")));
  EXPECT_TRUE(Exists(installDir + "/package.json")) << "the bundled copy is never touched";
}

// Kills leave staging directories (of installs and of removals) and temporary selection files behind;
// the next command that holds the lock removes them, while dry runs and listings leave them alone.
TEST_F(CleanupTest, TheNextLockedCommandRemovesWhatKilledCommandsLeft) {
  const std::vector<std::string> leftovers = {installDir + "/versions/.tmp-liftwell-123/dist/x.js",
                                              installDir + "/versions/.tmp-liftwell-remove-456/package.json",
                                              installDir + "/.selected-789.json"};
  // Called again before each command, because a command that holds the lock takes the leftovers
  // away.
  auto leave = [&] {
    for (const auto& p : leftovers) assistant::testing::WriteFile(p, "left by a killed command");
  };
  leave();
  EXPECT_EQ(Run({"cleanup", "--dry-run"}).out, "Would remove:\n  1.4.0\n  1.4.1\n");
  EXPECT_EQ(Run({"list"}).exit_code, 0);
  for (const auto& p : leftovers) EXPECT_TRUE(Exists(p)) << p;

  // The order matters. Selecting 1.5.0 again undoes the switch to the bundled copy; without it the
  // first cleanup would find three unselected slots instead of two. That cleanup in turn empties
  // the list for the last one.
  struct Command {
    std::vector<std::string> argv;
    std::string out;  // "" when not of interest here
  } commands[] = {{{"select", "--bundled"}, ""},
                  {{"select", "1.5.0"}, ""},
                  {{"cleanup", "--yes"}, "Removed 2 version(s).\n"},
                  // Nothing left to remove: the leftovers go all the same, the message stays.
                  {{"cleanup", "--yes"}, "No versions to remove.\n"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.argv.back());
    leave();
    auto r = Run(command.argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!command.out.empty()) {
      EXPECT_EQ(r.out, command.out);
    }
    EXPECT_FALSE(Exists(installDir + "/versions/.tmp-liftwell-123"));
    EXPECT_FALSE(Exists(installDir + "/versions/.tmp-liftwell-remove-456"));
    EXPECT_FALSE(Exists(installDir + "/.selected-789.json"));
  }
  EXPECT_TRUE(Exists(Slot("1.5.0")));

  // While another command holds the lock, what looks left over may be its own work in progress.
  leave();
  // The test process holds the lock while the command runs as a process of its own. With no
  // version to remove, the command neither waits for the lock nor fails, and it leaves the
  // leftovers alone.
  auto held = base::LockInstallDir(installDir);
  ASSERT_TRUE(held);
  auto r = Run({"cleanup", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No versions to remove.\n");
  for (const auto& p : leftovers) EXPECT_TRUE(Exists(p)) << p;
}

// A slot that a running session uses, as its program, its working directory or a mapped library, is
// kept with a line naming the process; dry runs show the same; the summary counts only removals.
TEST_F(CleanupTest, SlotsInUseByARunningProcessAreKept) {
  const std::string slot = Slot("1.4.0");
  // One copy gives a program that lies inside the slot, the other a library there that a program
  // from elsewhere can load. The library path ties this test to x86-64 Linux systems with that
  // directory layout.
  std::filesystem::copy_file("/bin/sleep", slot + "/sleeper");
  std::filesystem::copy_file("/lib/x86_64-linux-gnu/libm.so.6", slot + "/libm.so.6");
  // Each entry touches the slot in one way only: where the program or the library is the reason,
  // the working directory is "/". `comm` is the process name expected in the message.
  struct Way {
    std::vector<std::string> argv;
    std::string dir;
    std::vector<std::string> env;
    std::string mapped;
    std::string comm;
  } ways[] = {
      {{slot + "/sleeper", "600"}, "/", {}, "", "sleeper"},
      {{"/bin/sleep", "600"}, slot, {}, "", "sleep"},
      {{"/bin/sleep", "600"}, "/", {"LD_PRELOAD=" + slot + "/libm.so.6"}, slot + "/libm.so.6", "sleep"},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.comm + " " + w.dir);
    const pid_t user = testing_support::StartUser(w.argv, w.dir, w.env, w.mapped);
    const std::string keeping = "Keeping 1.4.0: process " + std::to_string(user) + " (" + w.comm + ") is using it.\n";
    EXPECT_EQ(Run({"cleanup", "--dry-run"}).out, keeping + "Would remove:\n  1.4.1\n");
    // Stopped before the next round, or two processes would be using the slot at once and the
    // message could name the wrong one.
    testing_support::StopUser(user);
  }
  // The same rule in a real removal: 1.4.0 stays for its user, 1.4.1 goes, so the count is 1
  // although two slots were unselected.
  const pid_t user = testing_support::StartUser({"/bin/sleep", "600"}, slot);
  auto r = Run({"cleanup", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Keeping 1.4.0: process " + std::to_string(user) + " (sleep) is using it.\nRemoved 1 version(s).\n");
  EXPECT_TRUE(Exists(slot + "/package.json"));
  EXPECT_FALSE(Exists(Slot("1.4.1")));
  testing_support::StopUser(user);
}

TEST_F(CleanupTest, Refusals) {
  // A bare version is refused with a hint, since it could be meant as the one to remove or the one
  // to keep.
  auto arg = Run({"cleanup", "1.4.1"});
  EXPECT_EQ(arg.exit_code, 1);
  EXPECT_EQ(arg.err, "Error: unexpected argument \"1.4.1\"; to keep a version, use --keep\n");

  // An unknown version after --keep stops the command before anything is removed, even with --yes.
  // Were it ignored, a typing mistake would cost the very slot the user wanted to keep.
  auto keep = Run({"cleanup", "--keep", "9.9.9", "--yes"});
  EXPECT_EQ(keep.exit_code, 1);
  EXPECT_EQ(keep.out, "");
  EXPECT_EQ(keep.err, "Error: \"9.9.9\" is not installed in " + installDir + "/versions\n");

  // --force belongs to the install command, and subcommands do not accept it.
  auto local = Run({"cleanup", "--force"});
  EXPECT_EQ(local.exit_code, 1);
  EXPECT_EQ(local.err, "Error: The following argument was not expected: --force\n");
  EXPECT_TRUE(Exists(Slot("1.4.0")));
  EXPECT_TRUE(Exists(Slot("1.4.1")));
}

TEST_F(CleanupTest, ASlotSelectedWhileThePromptWaitsIsKept) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all selected meanwhile" : "one selected meanwhile");
    // The first round removes 1.4.0 and moves the selection to 1.4.1, so the second has to rebuild
    // both.
    AddSlot("1.4.0", "1.4.0", "p7");
    AddSlot("1.4.1", "1.4.1", "p7");
    WriteSelections(R"({"selected":{"p7":"1.5.0"}})");
    testsupport::Interactive run(Argv({"cleanup"}), Env());
    // Once the question is visible, the list above it has been fixed, so the selections made next
    // are certain to come after it.
    ASSERT_TRUE(run.WaitForOutput("Remove these versions? [y/N]: "));
    // Another administrator selects slots while this prompt waits.
    ASSERT_TRUE(assistant::SelectSlot(installDir, "p7", "1.4.1").has_value());
    // The second selection goes to another protocol, p8. Under p7 it would replace 1.4.1, and only
    // one slot would be selected again.
    if (all) {
      ASSERT_TRUE(assistant::SelectSlot(installDir, "p8", "1.4.0").has_value());
    }
    run.Write("y\n");
    auto r = run.Finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (all) {
      EXPECT_EQ(r.out, std::string(kPrompt) +
                           "  1.4.0\n  1.4.1\nRemove these versions? [y/N]: "
                           "Keeping 1.4.0: it is now in use by new sessions.\n"
                           "Keeping 1.4.1: it is now in use by new sessions.\n"
                           "Removed 0 version(s).\n");
      EXPECT_TRUE(Exists(Slot("1.4.0")));
    } else {
      EXPECT_EQ(r.out, std::string(kPrompt) +
                           "  1.4.0\n  1.4.1\nRemove these versions? [y/N]: "
                           "Keeping 1.4.1: it is now in use by new sessions.\n"
                           "Removed 1 version(s).\n");
      EXPECT_FALSE(Exists(Slot("1.4.0")));
    }
    EXPECT_TRUE(Exists(Slot("1.4.1")));
    // 1.5.0 has lost its selection to 1.4.1 by now, yet it stays: only versions that the prompt
    // listed are removed.
    EXPECT_TRUE(Exists(Slot("1.5.0")));
  }
}

}  // namespace
}  // namespace assistant_cmd_test
