/*
 * Tests the confirmation prompts and the `lumicore` command line without a terminal or a server.
 * The prompt tests feed answers through a descriptor held by Input and compare the result, the
 * unread rest or the exact text. The command tests build a fresh Tree for each command line, run
 * it through Execute with an empty standard input, and look at the returned status and the
 * captured output. The help test only renders text and never runs the command.
 */
#include "base/prompt.h"
#include "liftwell/cmd/lumicore.h"
#include "liftwell/cmd/lumicore_internal.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>

#include "base/interrupt.h"
#include "errors/matchers.h"
#include "liftwell/cmd/command.h"

namespace cmd {
namespace {

// A descriptor that yields `text` and then the end of input.
class Input {
 public:
  explicit Input(const std::string& text) {
    // A file in memory rather than a pipe: the overlong answer does not fit a pipe's buffer.
    fd_ = memfd_create("answer", MFD_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Writing left the offset at the end of the file; without going back to the start, the prompt
    // would see the end of input at once.
    EXPECT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  }
  ~Input() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Blanks around the letter and a carriage return do not matter, but a whole word such as "yes" is
// a no. "\ny\n" is a no as well, because the first line is the answer and it is empty.
TEST(LumicorePromptTest, OnlyYOrCapitalYMeansYes) {
  struct Case {
    std::string input;
    bool yes;
  } cases[] = {{"y\n", true},     {"Y\n", true},   {"  y \t\n", true}, {"y\r\n", true}, {"y", true},
               {"yes\n", false},  {"n\n", false},  {"\n", false},      {"", false},     {"N\n", false},
               {"\ny\n", false}};
  for (const auto& c : cases) {
    Input in(c.input);
    std::ostringstream out;
    // The empty braces make a stop token with no source behind it, so this prompt can never be
    // interrupted.
    auto r = confirmStableInstall(in.fd(), out, "2026.02.0-109", "", {});
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(*r, c.yes) << "input " << testing::PrintToString(c.input);
  }
}

// The prompt and the later read share one descriptor. If the prompt read ahead past its newline,
// "rest" would be lost to whoever reads next.
TEST(LumicorePromptTest, ReadsOnlyItsOwnLine) {
  Input in("n\nrest");
  std::ostringstream out;
  ASSERT_FALSE(*confirmCleanup(in.fd(), out, {"a"}, {}));
  auto rest = base::ReadAnswerLine(in.fd(), {});
  ASSERT_TRUE(rest);
  // Two levels to unwrap: the outer one is the Result, the inner one the line that was read.
  EXPECT_EQ(**rest, "rest");
}

TEST(LumicorePromptTest, OverlongLineAndStopAreErrors) {
  // That is 65537 letters before the newline, one more than 64 KiB.
  Input in(std::string(64 * 1024 + 1, 'y') + "\n");
  std::ostringstream out;
  // This looks at the Result itself, not at the answer in it: false means an error, whereas a "no"
  // would be a successful Result that holds false.
  EXPECT_FALSE(confirmStableInstall(in.fd(), out, "v", "", {}));

  int p[2];
  ASSERT_EQ(pipe(p), 0);  // nothing is ever written: the prompt would wait forever
  std::stop_source stop;
  // The stop is requested before the prompt starts, so the test needs neither a second thread nor
  // any timing.
  stop.request_stop();
  EXPECT_THAT(confirmCleanup(p[0], out, {"a"}, stop.get_token()), errors::testing::CauseIs(base::ErrInterrupted()));
  close(p[0]);
  close(p[1]);
}

// Each case compares the whole output, so the order of the lines, the final space and the missing
// newline after the question all count.
TEST(LumicorePromptTest, Texts) {
  struct Case {
    const char* what;
    std::function<errors::Result<bool>(int, std::ostream&)> ask;
    std::string text;
  } cases[] = {
      {"stable release with a date",
       [](int fd, std::ostream& out) { return confirmStableInstall(fd, out, "2026.02.0-109", "2026-02-03", {}); },
       "Latest stable release: 2026.02.0-109 (2026-02-03)\nInstall Lumicore 2026.02.0-109? [y/N]: "},
      {"stable release without a date",
       [](int fd, std::ostream& out) { return confirmStableInstall(fd, out, "2026.02.0-109", "", {}); },
       "Latest stable release: 2026.02.0-109\nInstall Lumicore 2026.02.0-109? [y/N]: "},
      {"daily build",
       [](int fd, std::ostream& out) {
         return confirmNonRelease(fd, out, "2026.03.0-96", "2026-03-10", "daily", {});
       },
       "WARNING: You are about to install a daily build of Lumicore (version 2026.03.0-96, published "
       "2026-03-10).\nDaily builds may be unstable and are not recommended for production use.\n"
       "Continue? [y/N]: "},
      {"build of no channel",
       [](int fd, std::ostream& out) { return confirmNonRelease(fd, out, "2026.03.0-96", "", "", {}); },
       "WARNING: You are about to install a non-release build of Lumicore (version 2026.03.0-96).\n"
       "Non-release builds may be unstable and are not recommended for production use.\n"
       "Continue? [y/N]: "},
      {"cleanup",
       [](int fd, std::ostream& out) { return confirmCleanup(fd, out, {"2026.01.0-5", "2026.02.0-9"}, {}); },
       "WARNING: Ensure these versions are not in use by the server or active sessions before removing.\n"
       "Check the active version with: sudo kelvane-server lumicore-version\n"
       "The following version(s) will be removed:\n  2026.01.0-5\n  2026.02.0-9\n"
       "Remove these versions? [y/N]: "},
  };
  for (const auto& c : cases) {
    // The end of input is a valid "no", so the prompt returns without an error and the text can be
    // compared.
    Input in("");
    std::ostringstream out;
    ASSERT_TRUE(c.ask(in.fd(), out)) << c.what;
    EXPECT_EQ(out.str(), c.text) << c.what;
  }
}

// The command tree as the root builds it, with an install directory nobody may create.
struct Tree {
  // The option is bound to this object's own `verbosity`, so the tests leave the process-wide
  // variable of the real root alone. The base URL points at the local machine, so a command that
  // got as far as a request would not leave it.
  Tree() : root(NewApp("kelvane-server upgrade", "root", "")) {
    root->add_option("-v,--verbose", verbosity);
    lumicore = newLumicoreCommand(root.get(), "http://127.0.0.1:1/lumicore");
  }
  errors::Status Run(std::vector<std::string> args, std::ostringstream& out) {
    args.insert(args.begin(), "liftwell");
    std::vector<const char*> argv;
    // These pointers refer to the strings inside `args`, so the vector must not change from here
    // until Execute returns.
    for (const auto& a : args) argv.push_back(a.c_str());
    Input in("");
    return Execute(*root, static_cast<int>(argv.size()), argv.data(), nullptr, out, in.fd(), {});
  }
  // Declared before `root`, whose option refers to it, so that it is destroyed after the command
  // tree.
  int verbosity = 1;
  std::unique_ptr<CLI::App> root;
  CLI::App* lumicore;
};

// The checks come before the install-directory test and any request, in a fixed order: a command line
// that breaks two of them gets the first one's message.
TEST(LumicoreCommandTest, ChecksInOrder) {
  // Some cases pin the order. `--docs-only --file x --channel bad` breaks two rules and must
  // report the file, so the channel is parsed later. `--docs-only --docs-file d.zip` must get the
  // message of `--docs-only`, not that of `--docs-file`. "Daily" is refused because channel names
  // are case-sensitive, and `--latest --channel release` names a valid channel that is still
  // turned down.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--version", "1", "--file", "x"}, "option version cannot be set along with option file"},
      {{"--latest", "--version", "1"}, "option latest cannot be set along with option version"},
      {{"-f", "x", "--latest"}, "option file cannot be set along with option latest"},
      {{"--docs-only", "--file", "x"}, "--docs-only cannot be used with --file"},
      {{"--docs-only", "--file", "x", "--channel", "bad"}, "--docs-only cannot be used with --file"},
      {{"--docs-only"}, "--docs-only requires --version to be specified"},
      {{"--docs-only", "--docs-file", "d.zip"}, "--docs-only requires --version to be specified"},
      {{"--docs-file", "d.zip"}, "--docs-file requires --version or --file to be specified"},
      {{"--docs-file", "d.zip", "--channel", "daily"}, "--docs-file requires --version or --file to be specified"},
      {{"--file", "x", "--channel", "daily"}, "--channel requires --version or --latest to be specified"},
      {{"--channel", "release"}, "--channel requires --version or --latest to be specified"},
      {{"--version", "2026.02.0-1", "--channel", "stable"}, "invalid channel \"stable\": must be one of release, daily"},
      {{"--docs-only", "--version", "2026.02.0-1", "--channel", "Daily"},
       "invalid channel \"Daily\": must be one of release, daily"},
      {{"--latest", "--channel", "bogus"}, "invalid channel \"bogus\": must be one of release, daily"},
      {{"--latest", "--channel", "release"}, "--latest only supports the daily channel"},
  };
  for (const auto& c : cases) {
    Tree t;
    std::ostringstream out;
    // The install directory is set in each case, so a flag check that moved behind the directory
    // test would show up as a different message.
    std::vector<std::string> args{"lumicore", "--install-dir", "/proc/no-such/dir"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto st = t.Run(args, out);
    ASSERT_FALSE(st) << testing::PrintToString(c.args);
    EXPECT_EQ(st.error().message(), c.message) << testing::PrintToString(c.args);
    // A refusal travels only in the returned status; the command itself prints nothing.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(LumicoreCommandTest, HelpListsVisibleFlagsAndExamples) {
  Tree t;
  std::string help = HelpText(t.lumicore);
  EXPECT_NE(help.find("Upgrade Lumicore to a specified or latest version"), std::string::npos);
  EXPECT_NE(help.find("  Upgrade Lumicore to a specified version or the latest compatible version.\n"), std::string::npos);
  EXPECT_NE(help.find("    # Install only the docs bundle from a local file\n"
                      "    sudo kelvane-server upgrade lumicore --docs-file /path/to/docs.zip --version 2026.03.0-96\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("cleanup"), std::string::npos);
  for (const char* flag : {"--version", "-f, --file", "--latest", "--channel", "--force", "--docs-only", "--docs-file"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
  EXPECT_NE(help.find("(default: release)"), std::string::npos);
  // Guards against the default being printed twice, once by the option's own text and once by the
  // help formatter.
  EXPECT_EQ(help.find("(default: release) (default"), std::string::npos);
  EXPECT_EQ(help.find("--yes"), std::string::npos) << help;
  // The option exists, as ChecksInOrder passes it, but the help must not list it. `find` returns
  // npos when the text is absent, so EXPECT_EQ checks for absence and EXPECT_NE for presence.
  EXPECT_EQ(help.find("--install-dir"), std::string::npos);

  // The subcommand has its own visible `--yes`, unlike the upgrade command above, whose help must
  // not mention it.
  const CLI::App* cleanup = t.lumicore->get_subcommand("cleanup");
  std::string chelp = HelpText(cleanup);
  EXPECT_NE(chelp.find("-y, --yes"), std::string::npos) << chelp;
  EXPECT_NE(chelp.find("--keep"), std::string::npos);
  EXPECT_NE(chelp.find("--dry-run"), std::string::npos);
  EXPECT_EQ(chelp.find("--install-dir"), std::string::npos);
  EXPECT_NE(chelp.find("If --keep is specified, that version is preserved. The \"bundled\" directory\n"),
            std::string::npos);
}

}  // namespace
}  // namespace cmd
