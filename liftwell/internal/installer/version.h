// IDE server version strings ("YYYY.MM.R-B") and asking a server binary for its version.
//
//   auto v = installer::DetectVersion(extract.BinaryPath);   // "2025.09.0-47"
//   if (installer::IsVersionString(name)) ...                // a version directory's name
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace installer {

/// True when the whole of `name` is a version string: four digits, ".", two digits, ".", one digit,
/// "-", one or more digits (ASCII digits only).
bool IsVersionString(std::string_view name);

/// The version in a server's "--version" output: the leftmost "YYYY.MM.R build B" anywhere in the
/// text, returned as "YYYY.MM.R-B". Error: failed to parse version from output: "<text>".
errors::Result<std::string> ParseVersion(std::string_view output);

/// How long the server binary may take to answer "--version".
inline constexpr std::chrono::milliseconds kVersionTimeLimit{60000};

/// Runs `binary_path --version` (never looked up on the search path) and parses its standard output.
/// The stop token ends the binary (liftwell's interrupt handling); so does `limit`, since a hung
/// binary would otherwise hang the upgrade with the install directory locked: "failed to run
/// lumicore-server --version: no answer within 60s".
errors::Result<std::string> DetectVersion(std::string_view binary_path, std::stop_token stop = {},
                                          std::chrono::milliseconds limit = kVersionTimeLimit);

}  // namespace installer
