// Version directories below the Lumicore install directory: installing a tree, listing, removing.
//
//   auto target = installer::InstallToDir(src, "2025.09.0-47", "/opt/lumicore", force);
//   auto versions = installer::FindInstalledVersions("/opt/lumicore");
//   auto removed = installer::RemoveVersions("/opt/lumicore", old_versions);
//
// A version directory appears complete or not at all: the tree is copied (or moved) into a private directory
// beside it (a hidden name that no listing takes for a version) and renamed into place when the copy
// is complete; with force, the old tree is exchanged for the new one only then. A run that is killed
// half-way never leaves a partial tree under a version's name, and the next install removes the
// private copy it left (a live run keeps its copy locked, so only abandoned ones go).
#pragma once

#include <string>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace installer {

/// Name of the server package's own copy, which is never listed, replaced or removed.
inline constexpr std::string_view kBundledDir = "bundled";

/// What InstallToDir may do with the source tree.
enum class SourceTree {
  kKeep,     // it is copied and stays as it is
  kMovable,  // a temporary tree: moved by one rename where the file system allows, else copied. The
             // version looks exactly as a copy would (tree_adopt.h); `source_dir` is gone afterwards
};

/// Copies (or moves, see SourceTree) the tree `source_dir` to <install_dir>/<version> and returns that
/// path (joined and cleaned, not made absolute). An existing version is replaced only with `force`.
/// `made_since`, for a movable tree made no earlier than that moment: a moved tree's entries made
/// since then keep the times they have, which are as fresh as a copy's (see AdoptTree).
errors::Result<std::string> InstallToDir(std::string_view source_dir, std::string_view version,
                                         std::string_view install_dir, bool force,
                                         SourceTree source = SourceTree::kKeep,
                                         std::optional<struct timespec> made_since = std::nullopt);

/// The names of the version directories (real directories, not links) in byte order.
errors::Result<std::vector<std::string>> FindInstalledVersions(std::string_view install_dir);

struct RemoveVersionsResult {
  std::vector<std::string> removed;  // valid also when `status` holds an error
  errors::Status status;             // "cleanup completed with N error(s): [...]" when any name failed
};

/// Removes what killed runs left in the install directory: version directories renamed for removal
/// and not yet deleted, private copies of versions and of documentation. Call only while holding the
/// install-directory lock.
void RemoveLeftovers(std::string_view install_dir);

/// Removes the named version directories (a symbolic link is removed itself, never followed). Each is
/// first renamed to a private name, so a kill part-way never leaves a partial version directory.
RemoveVersionsResult RemoveVersions(std::string_view install_dir, const std::vector<std::string>& versions);

}  // namespace installer
