// The directory-tree copy behind version installs.
//
// Depth first, the entries of each directory in ascending byte order. Directories are created 0755
// and get the source's permission bits (set-id and sticky bits included) once they are filled, so a
// read-only directory can still be filled. Regular files get the source's permission bits, and their
// contents move through copy_file_range. Symbolic links are re-created with the same target text and
// never followed; named pipes are re-created; devices and sockets are skipped; hard links become
// independent copies. Owner, group and times are not carried over, and nothing is flushed.
#pragma once

#include <string_view>

#include "errors/error.h"

namespace installer {

/// Copies `src` (examined without following a symbolic link) to `dst`. The first failure ends the
/// copy; the directories already begun still get their permission bits.
errors::Status CopyTree(std::string_view src, std::string_view dst);

}  // namespace installer
