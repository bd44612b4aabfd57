// The command tree of liftwell: a thin layer over CLI11 that adds what every command record has here
// (a one-line usage, a long description, an action, mutually exclusive flag groups) and one help layout.
//
//   CLI::App* lumicore = cmd::AddCommand(root, "lumicore", "Upgrade Lumicore to a specified or latest version",
//                                        kLumicoreDescription);
//   auto* version = lumicore->add_option("--version", flags->version, "Specific version to install ...");
//   auto* file = lumicore->add_option("-f,--file", flags->file, "Path to a local Lumicore archive ...");
//   cmd::AddExclusiveGroup(lumicore, {version, file});
//   cmd::SetAction(lumicore, [flags](const cmd::RunContext& ctx) { return runUpgrade(ctx, *flags); });
//
// Hidden flags: `option->group("")`. Whether a flag was given: `option->count() > 0`.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "errors/error.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace cmd {

/// What an action gets: where to print, where answers come from, and the stop token that an interrupt
/// fires (SIGINT, SIGTERM, SIGHUP, SIGQUIT, or a closed output: base/interrupt.h).
struct RunContext {
  std::ostream& out;
  int in_fd = 0;
  std::stop_token stop;
  CLI::App* command = nullptr;  // the command that runs (for its positional arguments)
  /// The exit status of a run that succeeds: 0 unless the action sets another here (an update check
  /// says "an update is available" with 100). Null when the caller does not take one.
  int* exit_status = nullptr;
};

using Action = std::function<errors::Status(const RunContext&)>;

/// The root of a tree. `name` is how the program is called in help texts.
std::unique_ptr<CLI::App> NewApp(const std::string& name, const std::string& usage, const std::string& description);

/// A subcommand with its one-line usage and long description.
CLI::App* AddCommand(CLI::App* parent, const std::string& name, const std::string& usage,
                     const std::string& description = "");

/// The action that runs when this command is the one chosen. A command without an action prints its help.
void SetAction(CLI::App* command, Action action);

/// Text shown after the command name in the usage line, e.g. "<slot-name>". Options of parents are accepted
/// after a subcommand's name, so CLI11 hands stray positional words up the tree: a command that takes
/// positional arguments declares them as a (hidden) positional option of its own.
void SetArgsUsage(CLI::App* command, const std::string& args_usage);

/// At most one of these may be given: "option <a> cannot be set along with option <b>" names the first two
/// given, in command-line order, without dashes.
void AddExclusiveGroup(CLI::App* command, std::vector<CLI::Option*> options);

/// Options of the commands above `command` that it does not take although the parser hands them up the
/// tree: given with it, wherever they stand, they are refused as the parser refuses an unknown option
/// ("The following argument was not expected: --check").
void RefuseOptions(CLI::App* command, std::vector<CLI::Option*> options);

/// Whether `command` refuses `option` (see RefuseOptions); its help does not offer such options.
bool Refuses(const CLI::App* command, const CLI::Option* option);

/// Parses `argv`, runs `before` and then the chosen command's action. Help requests print help on `out`
/// and succeed. A parse failure or an action's failure is returned as the error to print. On success,
/// `exit_status` (when given) holds the status the action chose (0 unless it set another).
errors::Status Execute(CLI::App& root, int argc, const char* const* argv, const std::function<void()>& before,
                       std::ostream& out, int in_fd, std::stop_token stop, int* exit_status = nullptr);

/// The help text of a command (what --help prints).
std::string HelpText(const CLI::App* command);

}  // namespace cmd
