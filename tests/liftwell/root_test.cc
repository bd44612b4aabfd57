// The root command as an administrator meets it: help, exit statuses, the "Error:" line.
#include <gtest/gtest.h>

#include "tests/liftwell/run_binary.h"

namespace {

using testing_support::BinPath;
using testing_support::RunBinary;

TEST(RootCommandTest, NoSubcommandPrintsRootHelpAndSucceeds) {
  // Taken by value because the elements of the braced list are const, and the program path still
  // has to be inserted in front as argv[0].
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
    args.insert(args.begin(), BinPath("liftwell"));
    auto r = RunBinary(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Upgrade Vexla Forgewell components"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Note: sudo must be used to run this command, as it requires administrative privileges.\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("  sudo kelvane-server upgrade [command] [options]\n"), std::string::npos);
    EXPECT_NE(r.out.find("-v, --verbose int   Verbosity level (0-2): 0=errors only, 1=info, 2=debug"),
              std::string::npos);
  }
}

TEST(RootCommandTest, FailuresPrintOneErrorLineAndExitOne) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--no-such-flag"},
                                        std::vector<std::string>{"-v", "abc"},
                                        std::vector<std::string>{"no-such-command"}}) {
    args.insert(args.begin(), BinPath("liftwell"));
    auto r = RunBinary(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    // Stops here on empty output: find would give npos and size() - 1 would wrap to the same
    // value, so the newline comparison below would pass.
    ASSERT_FALSE(r.err.empty());
    // With a start position of 0, rfind matches only at the very beginning.
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    // For "Error: x\n" the size is 9 and the first newline sits at 8.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // exactly one line
  }
}

}  // namespace
