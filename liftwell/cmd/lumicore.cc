#include "liftwell/cmd/lumicore.h"

#include <CLI/CLI.hpp>

#include "liftwell/cmd/command.h"

namespace cmd {

// The command record only; its flags, action and `cleanup` subcommand join it with the upgrade work.
CLI::App* newLumicoreCommand(CLI::App* parent, const std::string& base_url) {
  (void)base_url;
  return AddCommand(parent, "lumicore", "Upgrade Lumicore to a specified or latest version");
}

}  // namespace cmd
