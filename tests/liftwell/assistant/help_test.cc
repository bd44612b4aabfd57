// What `--help` shows for the vexla-assistant commands, and where inherited and local flags are taken.
#include "tests/liftwell/assistant/fixture.h"

namespace assistant_cmd_test {
namespace {

using HelpTest = AssistantCommandTest;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(HelpTest, InstallHelpShowsItsTextsAndHidesTheHiddenFlags) {
  // Runs without a store or a CDN environment, because help has to work before anything is set up.
  auto r = testing_support::RunBinary({testing_support::BinPath("liftwell"), "vexla-assistant", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  // The fragments include their leading blanks and line ends, so they pin the column alignment and
  // the places where lines break as well as the words.
  for (const char* part : {
           "Install and manage Vexla Assistant versions for Kelvane Pro sessions\n",
           "  Install a Vexla Assistant version for Kelvane Pro sessions and select it for\n",
           "  This does not change Vexla Assistant in Lumicore Pro sessions.\n",
           "    sudo kelvane-server upgrade vexla-assistant cleanup --keep 1.5.0\n",
           "  select           Select the Vexla Assistant version new Kelvane Pro sessions run\n",
           "  list-available   List the published Vexla Assistant for Kelvane Pro versions this Forgewell can run\n",
           "--version string    Install this published version (see the release history)\n",
           "-f, --file string   Install a local Vexla Assistant package (.zip)\n",
           "--sha256 string     Expected SHA-256 of the --file package\n",
           "--force             Install a fresh copy even if this version is already installed\n",
       }) {
    EXPECT_TRUE(Has(r.out, part)) << part << "\n---\n" << r.out;
  }
  // These flags work all the same: the fixture passes --install-dir on each run. They are only
  // left out of the text.
  for (const char* hidden : {"--yes", "--test-manifest", "--install-dir"}) EXPECT_FALSE(Has(r.out, hidden)) << hidden;
}

TEST_F(HelpTest, SubcommandHelpLeavesOutTheInstallFlags) {
  auto r = testing_support::RunBinary(
      {testing_support::BinPath("liftwell"), "vexla-assistant", "select", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  // The usage line starts with a different program name than the liftwell binary that is run here.
  EXPECT_TRUE(Has(r.out, "Usage: kelvane-server upgrade vexla-assistant select [options] <slot> | --bundled\n"));
  EXPECT_TRUE(Has(r.out, "  Record <slot>, a directory under versions/ (see \"list\"), as the version new\n"));
  EXPECT_TRUE(Has(r.out, "--bundled    Return new sessions to the copy bundled with Forgewell\n"));
  // The install flags belong to the parent command alone, so listing them here would offer options
  // that a subcommand refuses.
  for (const char* local : {"--version", "--file", "--sha256", "--force"}) EXPECT_FALSE(Has(r.out, local)) << local;

  auto c = testing_support::RunBinary(
      {testing_support::BinPath("liftwell"), "vexla-assistant", "cleanup", "--help"});
  // --yes is hidden in the install help but shown here, where it answers a prompt that cleanup
  // documents.
  EXPECT_TRUE(Has(c.out, "-y, --yes       Skip the confirmation prompt\n")) << c.out;
  EXPECT_TRUE(Has(c.out, "--dry-run       List what would be removed\n")) << c.out;
}

TEST_F(HelpTest, InstallDirIsTakenBeforeOrAfterTheSubcommand) {
  // Built by hand, because the fixture's Run can only put --install-dir at the end. Equal output
  // from both forms shows that either position reaches the same store.
  auto before = testing_support::RunBinary(
      {testing_support::BinPath("liftwell"), "vexla-assistant", "--install-dir", installDir, "list"}, "", Env());
  auto after = Run({"list"});
  EXPECT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(before.out, after.out);
  // The row comes from the bundled copy that the fixture writes as 1.3.0 for p7, so the option was
  // really used.
  EXPECT_TRUE(Has(before.out, "bundled  1.3.0    p7\n")) << before.out;

  // --install-dir is inherited by subcommands, --force is not. Placed before "list" it is still
  // refused, and not silently dropped.
  auto refused = testing_support::RunBinary(
      {testing_support::BinPath("liftwell"), "vexla-assistant", "--force", "list", "--install-dir", installDir});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Error: The following argument was not expected: --force\n");
}

}  // namespace
}  // namespace assistant_cmd_test
