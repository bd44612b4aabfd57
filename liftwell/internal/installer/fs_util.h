// File-system helpers private to the installer: sorted directory listings, mkdir -p, and moving a
// finished tree into place by rename.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "errors/error.h"

namespace installer {

struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFDIR, S_IFLNK, ... of the entry itself (symbolic links not followed)
};

/// The entries of `dir` other than "." and "..", in ascending byte order of their names.
errors::Result<std::vector<DirEntry>> ListDir(std::string_view dir);

/// Creates `path` and its missing parents with `perm` (before the file-creation mask); existing
/// directories are left as they are. Errors name the path: "mkdir /x/y: permission denied".
errors::Status MkdirAll(std::string_view path, mode_t perm);

/// Renames the finished tree `from` to `to`. Without `replace`, an existing `to` is never replaced
/// (the error carries EEXIST). With `replace`, an existing `to` is exchanged with `from` in one step,
/// so `to` is never missing and the old tree ends up at `from`; the result says whether that happened.
/// `aside` is a free name next to `from` used only where the file system cannot exchange.
errors::Result<bool> MoveIntoPlace(const std::string& from, const std::string& to, bool replace,
                                   const std::string& aside);

/// True when `path` is `dir` itself or lies below it; both are absolute and clean.
bool IsSameOrBelow(std::string_view dir, std::string_view path);

}  // namespace installer
