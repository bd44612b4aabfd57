// File-system helpers private to the installer: moving a finished tree into place by rename, locked
// work directories, the room a tree needs and flushing it. Listings and mkdir -p are base's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/files.h"
#include "errors/error.h"

namespace installer {

/// Renames the finished tree `from` to `to`. Without `replace`, an existing `to` is never replaced
/// (the error carries EEXIST). With `replace`, an existing `to` is exchanged with `from` in one step,
/// so `to` is never missing and the old tree ends up at `from`; the result says whether that happened.
/// `aside` is a free name next to `from` used only where the file system cannot exchange.
errors::Result<bool> MoveIntoPlace(const std::string& from, const std::string& to, bool replace,
                                   const std::string& aside);

/// A private directory (0700) in which a tree is built before it is renamed into place. It stays
/// flock-ed while this object lives, so a later run can tell a directory whose process was killed
/// (unlocked) from one still in use.
struct WorkDir {
  std::string path;
  base::UniqueFd lock;
};

/// Creates "<parent>/<prefix><digits>" and locks it.
errors::Result<WorkDir> MakeWorkDir(std::string_view parent, std::string_view prefix);

/// Removes the "<prefix><digits>" directories in `parent` that no live process holds; best effort.
void RemoveAbandonedWorkDirs(std::string_view parent, std::string_view prefix);

/// The space a copy of the tree at `dir` takes on a file system with `block_size` blocks: every entry
/// at least one block, regular files their size rounded up to whole blocks. Links are not followed.
errors::Result<uint64_t> TreeSizeOnDisk(std::string_view dir, uint64_t block_size);

/// Fails with "not enough free space in <target_dir>: the new version needs N MiB, M MiB are free"
/// (carrying ENOSPC) when a copy of `source_dir` cannot fit on the file system of `target_dir`. When
/// either cannot be measured, it says nothing: the copy itself reports what is wrong.
errors::Status CheckRoomFor(std::string_view source_dir, std::string_view target_dir);

/// Flushes the file system that holds `dir` (every file written below it included) to the disk; a
/// write error that only shows at the flush (a full disk, an I/O error) is reported.
errors::Status SyncTree(std::string_view dir);

}  // namespace installer
