// Removing a directory tree so that a kill part-way never leaves a half-deleted tree under its usable
// name: the tree is first renamed, within its own directory, to a private name that nothing treats as
// installed, and only then deleted. A run that was killed leaves the private name, which the next run
// holding the install-directory lock deletes.
//
//   RETURN_IF_ERROR(base::RemoveAside(install_dir + "/2026.01.0-5", ".lumicore-remove-"));
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace base {

/// Renames `path` to "<its directory>/<prefix><random digits>" (never replacing anything) and returns
/// the new path. The error is the rename's ("rename <path> <new path>: ...").
errors::Result<std::string> MoveAside(std::string_view path, std::string_view prefix);

/// MoveAside, then RemoveAll of the new name. A missing `path` is no error.
errors::Status RemoveAside(std::string_view path, std::string_view prefix);

}  // namespace base
