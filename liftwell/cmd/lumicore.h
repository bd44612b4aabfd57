// The `lumicore` command (IDE server upgrade, or with --check the update check) and its `cleanup` and
// `list` subcommands.
//
//   CLI::App* lumicore = cmd::newLumicoreCommand(root, cdn_base + "/lumicore");   // adds the subcommands too
#pragma once

#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace CLI {
class App;
}

namespace cmd {

/// Where the server package installs Lumicore; version directories go beside its "bundled" copy.
inline constexpr const char* kDefaultLumicoreInstallDir = "/usr/lib/kelvane-server/bin/lumicore-server";

/// Adds the `lumicore` command (with its `cleanup` and `list` subcommands) under `parent`; archive,
/// documentation and metadata URLs are built under `base_url` (the CDN base followed by "/lumicore").
CLI::App* newLumicoreCommand(CLI::App* parent, const std::string& base_url);

/// Adds the `cleanup` subcommand under the `lumicore` command.
CLI::App* newLumicoreCleanupCommand(CLI::App* lumicore);

/// Adds the `list` subcommand under the `lumicore` command.
CLI::App* newLumicoreListCommand(CLI::App* lumicore);

/// Version directory names in version order, oldest first: year, month, release and build compared as
/// numbers; names of equal value keep their order. A name without the version form (or with numbers
/// too large to compare) counts as older than every version.
std::vector<std::string> inVersionOrder(std::vector<std::string> versions);

// The confirmation prompts. Each writes its question to `out`, reads one line from `in_fd` and answers
// true only for "y" or "Y" (surrounding white space ignored); any other line, an empty line or the end of
// the input is a plain no. A read error, a line over 64 KiB or the stop token firing is an error.

/// "Latest stable release: <version> (<date>)" then "Install Lumicore <version>? [y/N]: ".
errors::Result<bool> confirmStableInstall(int in_fd, std::ostream& out, std::string_view version,
                                          std::string_view pub_date, std::stop_token stop = {});

/// The warning about a daily (or other non-release) build, then "Continue? [y/N]: ".
errors::Result<bool> confirmNonRelease(int in_fd, std::ostream& out, std::string_view version,
                                       std::string_view pub_date, std::string_view channel,
                                       std::stop_token stop = {});

/// The list of version directories about to go, then "Remove these versions? [y/N]: ".
errors::Result<bool> confirmCleanup(int in_fd, std::ostream& out, const std::vector<std::string>& versions,
                                    std::stop_token stop = {});

}  // namespace cmd
