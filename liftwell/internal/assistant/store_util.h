// Helpers shared by the files of the assistant store; not part of its interface.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace assistant::internal {

/// Parses a whole JSON text (nothing but white space may follow the value). Members keep their document
/// order; a member given twice keeps its last value. The error's message is the parser's own
/// explanation ("syntax error while parsing value - ..."). Arrays and objects nested deeper than
/// base::kMaxJSONDepth are refused the same way ("parse error at byte <n>: nesting deeper than ...").
errors::Result<nlohmann::ordered_json> ParseJSON(std::string_view text);

/// Creates `path` and every missing parent with `mode` (before the creation mask); an existing directory
/// is fine, an existing non-directory is ENOTDIR. The error is a PathError ("mkdir <path>: ...").
errors::Status MkdirAll(const std::string& path, mode_t mode);

/// The names in a directory (without "." and ".."), unsorted. The error is a PathError.
errors::Result<std::vector<std::string>> ReadDirNames(const std::string& dir);
/// The same for a directory open as `dirfd` (named `path` in errors); the descriptor stays open.
errors::Result<std::vector<std::string>> ReadDirNamesAt(int dirfd, const std::string& path);

}  // namespace assistant::internal
