// The command line of sentrel: its options, the checks made on them, and the start-up banner.
//
//   sentrel::config cfg;
//   if (auto st = sentrel::parseArgs(args, diag, cfg); !st) ...   // exit status 2
//
// The option parser is our own: options take one or two dashes, `name=value` or `name value`,
// booleans only bare or with "=", "--" ends the options and is consumed, and parsing stops at the
// first argument that is not an option, so everything after it belongs to the child.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace sentrel {

/// Everything the rest of the program needs, filled by parseArgs (childPort and childArgs are then
/// completed by resolveChildPort).
struct config {
  int64_t listenPort = 0;
  int64_t childPort = 0;
  std::vector<std::string> childArgs;
  std::string token;
  bool insecure = false;
  std::vector<std::string> allowedPaths;
  std::string livenessURL;
  std::string livenessID;
  int64_t livenessIntervalMinutes = 0;
  bool livenessVerifySSL = false;
  /// The child's soft limit on open descriptors when sentrel raised its own (set by run, not by a
  /// flag); unset, the child inherits sentrel's.
  std::optional<std::uint64_t> childOpenFiles;
};

/// The value type of the repeatable --allow-path option.
struct stringSliceFlag {
  std::vector<std::string> values;
  void Set(std::string value) { values.push_back(std::move(value)); }
  std::string String() const;
};

/// Where the parser writes its diagnostics and usage listing (standard error in production).
using Writer = std::function<void(std::string_view)>;

/// The environment lookup used for SENTREL_TOKEN (empty when unset); getenv in production.
using Getenv = std::function<std::string(const std::string&)>;
Getenv processGetenv();

/// The text of the error returned for "-h" / "-help".
inline constexpr std::string_view kHelpRequested = "flag: help requested";

/// Parses the program's arguments (without the program name) into `out`. On error `out` is left
/// as an empty record and the parser's diagnostics have been written to `diag`.
errors::Status parseArgs(const std::vector<std::string>& args, const Writer& diag, config& out,
                         const Getenv& getenv = processGetenv());

/// True unless `raw` is one of the false forms ("0", "f", "F", "FALSE", "false", "False").
bool parseVerifySSL(std::string_view raw);

/// True when some argument contains "{child-port}".
bool hasChildPortPlaceholder(const std::vector<std::string>& args);

inline constexpr std::string_view kChildPortPlaceholder = "{child-port}";

/// "Session proxy listening on <port>[ https]\n".
std::string formatBanner(int port, bool tls);

}  // namespace sentrel
