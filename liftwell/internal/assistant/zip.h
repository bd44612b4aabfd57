// Unpacking an assistant package (a zip archive) into a directory, safely: no entry may land outside
// the directory and no name may begin with "/" (zipdata::RootedNames::kRefused), symbolic links are
// refused, a name given twice is refused (files are created exclusively), and afterwards every
// directory has mode 0755 and every file 0755 or 0644, so sessions of all users can read what root
// installed and nothing set-id or group/world-writable survives.
#pragma once

#include <string_view>
#include <sys/types.h>

#include "errors/error.h"

namespace assistant {

/// Extracts every entry of the zip archive `package` into the existing directory `dest`, in
/// central-directory order, then normalises the permissions of the whole tree (dest included).
/// On failure, what was extracted so far stays; the caller owns and removes `dest`.
errors::Status ExtractPackage(std::string_view package, std::string_view dest);

/// 0755 when `mode` has any execute bit, else 0644.
inline mode_t filePermission(mode_t mode) { return (mode & 0111) != 0 ? 0755 : 0644; }

/// Gives `root` and every directory below it mode 0755 and every other file filePermission of its mode.
/// Symbolic links are left alone (never followed).
errors::Status normalizePermissions(std::string_view root);

}  // namespace assistant
