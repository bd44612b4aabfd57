/*
 * Builds the root command and supplies what its subcommands need. The CDN base is read from the
 * environment, turned into endpoint URLs and handed to the subcommands as the tree is built.
 * Parsing writes the verbosity into a process-wide variable, from which InstallLogger derives the
 * level, so a logger installed before parsing would not follow the command line.
 */
#include "liftwell/cmd/root.h"

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "httpclient/client.h"
#include "liftwell/cmd/lumicore.h"
#include "liftwell/cmd/standard_streams.h"
#include "liftwell/cmd/vexla_assistant.h"

namespace cmd {
namespace {

// Written by the parser, read once by the before-hook.
int g_verbosity = 1;

constexpr const char* kRootDescription =
    "Upgrade components of Vexla Forgewell such as Lumicore and Vexla Assistant\n"
    "for Kelvane Pro.\n"
    "\n"
    "Note: sudo must be used to run this command, as it requires administrative privileges.\n"
    "\n"
    "sudo kelvane-server upgrade [command] [options]";

}  // namespace

std::string CDNBase() {
  const char* env = std::getenv("LIFTWELL_CDN_BASE");
  // An empty variable counts as unset. Trailing slashes are all dropped afterwards because
  // EndpointsFor adds its own, so a base ending in "//" does not give "///lumicore".
  std::string base = (env != nullptr && *env != '\0') ? env : kDefaultCDNBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Endpoints EndpointsFor(const std::string& cdn_base) {
  return Endpoints{cdn_base + "/lumicore", cdn_base + "/vexla-ai/manifest.json",
                   cdn_base + "/vexla-ai/manifest-test.json", cdn_base + "/vexla-ai/release-history.json"};
}

slogger::Level LogLevelForVerbosity(int verbosity) {
  if (verbosity <= 0) return slogger::kError;
  if (verbosity == 1) return slogger::kInfo;
  return slogger::kDebug;
}

slogger::Level getLogLevel() { return LogLevelForVerbosity(g_verbosity); }

void InstallLogger() { slogger::SetDefault(slogger::New(StandardErrorSink(), getLogLevel(), "liftwell")); }

std::shared_ptr<httpclient::Client> newHTTPClient() { return std::make_shared<httpclient::Client>(); }

std::unique_ptr<CLI::App> NewRootCommand() {
  auto root = NewApp("kelvane-server upgrade", "Upgrade Vexla Forgewell components", kRootDescription);
  // The option refers to the global itself, so trees built in the same process share one
  // verbosity.
  root->add_option("-v,--verbose", g_verbosity, "Verbosity level (0-2): 0=errors only, 1=info, 2=debug")
      ->default_val(1);
  // The environment is read here, once per tree; changing it later does not affect a tree already
  // built.
  Endpoints endpoints = EndpointsFor(CDNBase());
  newLumicoreCommand(root.get(), endpoints.lumicore_base_url);
  newVexlaAssistantCommand(root.get(), endpoints.assistant_manifest_url, endpoints.assistant_test_manifest_url,
                           endpoints.assistant_history_url, newHTTPClient());
  return root;
}

}  // namespace cmd
