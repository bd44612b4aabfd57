// The advisory lock that keeps two liftwell commands from changing one install directory at once.
#pragma once

#include <string>
#include <string_view>

#include "base/files.h"
#include "errors/error.h"

namespace base {

/// Held while alive; released when destroyed (or when the process ends).
class InstallDirLock {
 public:
  InstallDirLock() = default;
  explicit InstallDirLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

/// Takes an exclusive flock on `dir`, or, while it does not exist, on its nearest existing ancestor,
/// without waiting. When another process holds it: "another liftwell command is changing <dir>; try
/// again when it has finished". Creates no file.
errors::Result<InstallDirLock> LockInstallDir(std::string_view dir);

}  // namespace base
