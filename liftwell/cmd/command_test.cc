/*
 * Drives the command layer through a small two-level tree, passing arguments to Execute and
 * looking at the returned status, the bound variables, the printed help and the record of actions
 * run. Most cases build their own tree, so values bound by one command line do not leak into
 * another. The last two cases test the verbosity and endpoint helpers without a tree.
 */
#include "liftwell/cmd/command.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <sstream>

#include "liftwell/cmd/root.h"
#include "tests/support/scoped_env.h"

namespace cmd {
namespace {

// Member order matters: `sub` is created from `root`, which must be initialized first. The options
// and the action hold pointers into this object, so a Tree has to stay where it was built.
struct Tree {
  std::unique_ptr<CLI::App> root = NewApp("tool", "A tool", "Long text\n\nwith a blank line");
  CLI::App* sub = AddCommand(root.get(), "sub", "Does things", "Sub description");
  std::string version, file;
  bool latest = false;
  int verbose = 1;
  std::vector<std::string> ran;

  Tree() {
    root->add_option("-v,--verbose", verbose, "Verbosity")->default_val(1);
    auto* v = sub->add_option("--version", version, "Which version");
    auto* f = sub->add_option("-f,--file", file, "Which file");
    auto* l = sub->add_flag("--latest", latest, "Newest");
    // Shares its variable with --latest but stays outside the exclusive group; the empty group
    // name hides it from help.
    sub->add_flag("--secret", latest, "Hidden switch")->group("");
    AddExclusiveGroup(sub, {v, f, l});
    SetAction(sub, [this](const RunContext&) -> errors::Status {
      ran.push_back("sub");
      return {};
    });
  }

  errors::Status Run(std::vector<const char*> args, std::string* out = nullptr) {
    // The parser takes the first argument as the program name and skips it, so one is put in
    // front.
    args.insert(args.begin(), "tool");
    std::ostringstream o;
    auto st = Execute(*root, static_cast<int>(args.size()), args.data(), nullptr, o, 0, {});
    if (out) *out = o.str();
    return st;
  }
};

TEST(CommandTest, ExclusiveGroupNamesTheFirstTwoGivenInOrder) {
  Tree t;
  auto st = t.Run({"sub", "--file", "x", "--latest", "--version", "1"});
  // All three options of the group are given, yet the message names only the first two typed;
  // --version comes third.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "option file cannot be set along with option latest");
  EXPECT_TRUE(t.ran.empty());
  Tree t2;
  EXPECT_TRUE(t2.Run({"sub", "--version", "1"}));
  EXPECT_EQ(t2.ran, std::vector<std::string>{"sub"});
}

TEST(CommandTest, ParentOptionsWorkAfterTheSubcommandName) {
  Tree a, b;
  ASSERT_TRUE(a.Run({"-v", "2", "sub"}));
  ASSERT_TRUE(b.Run({"sub", "-v", "2"}));
  EXPECT_EQ(a.verbose, 2);
  EXPECT_EQ(b.verbose, 2);
  Tree c;
  // The equals sign ties -3 to the option, so its dash cannot be read as the start of another one.
  ASSERT_TRUE(c.Run({"sub", "--verbose=-3"}));
  EXPECT_EQ(c.verbose, -3);
}

TEST(CommandTest, HelpListsVisibleOptionsAndSubcommands) {
  Tree t;
  std::string out;
  ASSERT_TRUE(t.Run({"sub", "--help"}, &out));
  EXPECT_TRUE(t.ran.empty());
  EXPECT_NE(out.find("Usage: tool sub [options]"), std::string::npos) << out;
  EXPECT_NE(out.find("Sub description"), std::string::npos);
  EXPECT_NE(out.find("-f, --file string"), std::string::npos);
  EXPECT_NE(out.find("Global options:"), std::string::npos);
  EXPECT_EQ(out.find("--secret"), std::string::npos);
  Tree r;
  ASSERT_TRUE(r.Run({}, &out));  // no subcommand: the root help
  // "sub" is the widest name, so just the fixed gap of three spaces follows it.
  EXPECT_NE(out.find("Commands:\n  sub   Does things\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Long text\n\n  with a blank line\n"), std::string::npos) << out;
}

// Covers an unknown option, an unknown word and a value that is not a number; none of them may
// reach the action.
TEST(CommandTest, ParseFailuresAreErrors) {
  Tree t;
  EXPECT_FALSE(t.Run({"sub", "--nope"}));
  EXPECT_FALSE(t.Run({"nosuch"}));
  EXPECT_FALSE(t.Run({"-v", "abc"}));
  EXPECT_TRUE(t.ran.empty());
}

TEST(CommandTest, VerbosityTable) {
  // The values -3 and 7 show that numbers beyond either end of the range get the level of that
  // end.
  std::pair<int, slogger::Level> cases[] = {{0, slogger::kError}, {-3, slogger::kError}, {1, slogger::kInfo},
                                            {2, slogger::kDebug}, {7, slogger::kDebug}};
  for (auto [v, level] : cases) EXPECT_EQ(LogLevelForVerbosity(v), level) << v;
}

TEST(CommandTest, EndpointsFollowTheBase) {
  Endpoints e = EndpointsFor("https://mirror.local:8443");
  EXPECT_EQ(e.lumicore_base_url, "https://mirror.local:8443/lumicore");
  EXPECT_EQ(e.assistant_manifest_url, "https://mirror.local:8443/vexla-ai/manifest.json");
  EXPECT_EQ(e.assistant_test_manifest_url, "https://mirror.local:8443/vexla-ai/manifest-test.json");
  EXPECT_EQ(e.assistant_history_url, "https://mirror.local:8443/vexla-ai/release-history.json");
  {
    testsupport::ScopedEnv base("LIFTWELL_CDN_BASE", "http://127.0.0.1:9/");
    // The trailing slash is dropped, so appending "/lumicore" does not produce a double slash.
    EXPECT_EQ(CDNBase(), "http://127.0.0.1:9");
  }
  testsupport::ScopedEnv empty("LIFTWELL_CDN_BASE", "");
  EXPECT_EQ(CDNBase(), kDefaultCDNBase);
}

}  // namespace
}  // namespace cmd
