#include "liftwell/cmd/vexla_assistant.h"

#include <CLI/CLI.hpp>

#include "httpclient/client.h"
#include "liftwell/cmd/command.h"

namespace cmd {

// The command record only; its flags, actions and subcommands join it with the assistant work.
CLI::App* newVexlaAssistantCommand(CLI::App* parent, const std::string& manifest_url,
                                   const std::string& test_manifest_url, const std::string& history_url,
                                   std::shared_ptr<httpclient::Client> client) {
  (void)manifest_url, (void)test_manifest_url, (void)history_url, (void)client;
  return AddCommand(parent, "vexla-assistant", "Install and manage Vexla Assistant packages");
}

}  // namespace cmd
