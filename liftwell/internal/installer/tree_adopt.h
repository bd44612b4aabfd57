// Taking over a tree that was moved (renamed) into the private directory of a version install instead
// of being copied there.
//
// A copy (tree_copy.h) creates every entry anew: owned by this process (the group that a set-group-id
// parent hands down, else the process's own), with the times of the copy, the source's permission bits
// (set-id and sticky bits included), hard links as independent files, and no devices or sockets. A
// tree that was renamed instead keeps its entries as they are, so one walk gives them exactly that:
//
//   if (::rename(extracted_root, staged) == 0) RETURN_IF_ERROR(installer::AdoptTree(staged, owner));
#pragma once

#include <ctime>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "errors/error.h"

namespace installer {

/// The owner a copy's entries get.
struct TreeOwner {
  uid_t uid;
  gid_t gid;
};

/// The owner a copy made inside `parent_dir` would give its entries: this process's effective user,
/// and the directory's group when it is set-group-id (Linux hands it down), else the effective group.
errors::Result<TreeOwner> CopyOwnerIn(std::string_view parent_dir);

/// Gives every entry of the tree at `dir` (the root included, nothing followed) the owner `owner` and
/// the current time, keeping permission bits (set-id bits that a change of owner clears are restored);
/// makes every hard-linked regular file an independent file and removes devices and sockets. The
/// first failure ends the walk.
///
/// `made_since`: when the tree was made (a tar run without its archive's times, say) no earlier than
/// this, a file, link or pipe whose access and modification times are both at or after it keeps them:
/// they are already the time this run made it, as fresh as a copy's. Anything older gets the current
/// time as without it. Directories always get the current time, after every change inside them.
errors::Status AdoptTree(std::string_view dir, TreeOwner owner,
                         std::optional<struct timespec> made_since = std::nullopt);

}  // namespace installer
