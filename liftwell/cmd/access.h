// The write check every store-changing command makes before it downloads or changes anything.
#pragma once

#include <string>

#include "errors/error.h"

namespace cmd {

/// No error when the real user may write to `dir` or, while it does not exist, to its nearest existing
/// ancestor. Otherwise "<user> does not have write permission to <path>", "cannot stat <path>: <cause>"
/// or "access check on <path> failed: <cause>". Looks only: creates and changes nothing.
errors::Status checkInstallDirWritable(const std::string& dir);

}  // namespace cmd
