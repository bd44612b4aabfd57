// The `lumicore` command (IDE server upgrade, or with --check the update check) and its `cleanup` and
// `list` subcommands.
//
//   CLI::App* lumicore = cmd::newLumicoreCommand(root, cdn_base + "/lumicore");   // adds the subcommands too
#pragma once

#include <string>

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

}  // namespace cmd
