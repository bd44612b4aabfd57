// The `lumicore` command (IDE server upgrade) and its `cleanup` subcommand.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace cmd {

/// Adds the `lumicore` command under `parent`; archive, documentation and metadata URLs are built under
/// `base_url` (the CDN base followed by "/lumicore").
CLI::App* newLumicoreCommand(CLI::App* parent, const std::string& base_url);

}  // namespace cmd
