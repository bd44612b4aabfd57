// The `vexla-assistant` command and its `select`, `list`, `list-available` and `cleanup` subcommands.
#pragma once

#include <memory>
#include <string>

namespace CLI {
class App;
}
namespace httpclient {
class Client;
}

namespace cmd {

/// Adds the `vexla-assistant` command under `parent`, with the CDN addresses of the manifest, the test
/// manifest and the release history, and the shared HTTP client.
CLI::App* newVexlaAssistantCommand(CLI::App* parent, const std::string& manifest_url,
                                   const std::string& test_manifest_url, const std::string& history_url,
                                   std::shared_ptr<httpclient::Client> client);

}  // namespace cmd
