// The advisory lock that keeps two liftwell commands from changing one install directory at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "errors/error.h"

namespace base {

/// Held while alive; released when destroyed (or when the process ends). Directories that taking the
/// lock created are removed again at release if they are still empty, so a command that ends without
/// installing anything leaves the file system as it found it.
class InstallDirLock {
 public:
  InstallDirLock() = default;
  InstallDirLock(UniqueFd fd, std::vector<std::string> created) : fd_(std::move(fd)), created_(std::move(created)) {}
  InstallDirLock(InstallDirLock&& o) noexcept;
  InstallDirLock& operator=(InstallDirLock&& o) noexcept;
  ~InstallDirLock();

 private:
  void Release();
  UniqueFd fd_;
  std::vector<std::string> created_;  // deepest last
};

/// Takes an exclusive flock on `dir` without waiting. When another process holds it: "another liftwell
/// command is changing <dir>; try again when it has finished". The lock is always on `dir` itself, so
/// two commands always contend for the same object: while `dir` does not exist yet, its nearest existing
/// ancestor is locked, `dir` is created (mode 0755 before the creation mask) and locked, and the
/// ancestor is released.
errors::Result<InstallDirLock> LockInstallDir(std::string_view dir);

}  // namespace base
