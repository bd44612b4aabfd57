// The root of liftwell's command tree: "kelvane-server upgrade" with its global --verbose option.
#pragma once

#include <memory>
#include <string>

#include "liftwell/cmd/command.h"
#include "slogger/slogger.h"

namespace CLI {
class App;
}
namespace httpclient {
class Client;
}

namespace cmd {

/// The built-in CDN origin; LIFTWELL_CDN_BASE, when set and not empty, replaces it.
inline constexpr const char* kDefaultCDNBase = "https://cdn.vexla.example";

/// The endpoints derived from the CDN base.
struct Endpoints {
  std::string lumicore_base_url;          // <base>/lumicore
  std::string assistant_manifest_url;     // <base>/vexla-ai/manifest.json
  std::string assistant_test_manifest_url;  // <base>/vexla-ai/manifest-test.json
  std::string assistant_history_url;      // <base>/vexla-ai/release-history.json
};

/// The CDN base in force (the environment's LIFTWELL_CDN_BASE, else the built-in one), without a
/// trailing slash.
std::string CDNBase();
Endpoints EndpointsFor(const std::string& cdn_base);

/// The root command with its subcommands. The verbosity variable it parses into is process-wide.
std::unique_ptr<CLI::App> NewRootCommand();

/// The log level that --verbose asks for: 0 or less ERROR, 1 INFO, 2 or more DEBUG.
slogger::Level getLogLevel();
slogger::Level LogLevelForVerbosity(int verbosity);

/// Installs the process-wide logger at getLogLevel(); the root's before-hook.
void InstallLogger();

/// A client for the commands: 30 s for response headers, no overall limit (set per request).
std::shared_ptr<httpclient::Client> newHTTPClient();

}  // namespace cmd
