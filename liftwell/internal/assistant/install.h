// Installing a package into a slot, and checking that sessions (which run as other users) can read it.
//
//   auto r = assistant::InstallPackage(installDir, "/tmp/pkg.zip", assistant::Identity{"1.4.1", "p7"}, false);
//   if (!r) ...                  // the slots directory is as it was before the call
//   r->slot.Path, r->adopted     // adopted: an identical slot existed and was reused
//
// The package is unpacked into a private staging directory inside "versions" (same file system, so
// publishing is one rename) and only a complete, verified tree ever appears under a slot name: a run that
// dies part-way leaves at most a ".tmp-liftwell-" directory, which nothing treats as a slot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "liftwell/internal/assistant/layout.h"

namespace assistant {

/// The prefix of staging directory names inside "versions".
inline constexpr std::string_view kStagingPrefix = ".tmp-liftwell-";
/// The name a slot is renamed to before it is deleted; a staging name too.
inline constexpr std::string_view kRemovingPrefix = ".tmp-liftwell-remove-";
/// How many slot names (V, V-2, ..., V-1000) are tried for one version.
inline constexpr int kSlotNameCandidates = 1000;

struct InstallResult {
  Slot slot;
  bool adopted = false;
};

/// Unpacks `package` (a zip file), verifies it (and, when `expected` is given, that it declares exactly
/// that version and protocol) and publishes it into a free slot. Without `force`, an intact slot with the
/// same version and protocol along the candidate names is reused instead.
errors::Result<InstallResult> InstallPackage(std::string_view installDir, std::string_view package,
                                             const std::optional<Identity>& expected, bool force);

/// Creates `path` (and missing parents) with mode 0755 unless it can already be looked up.
errors::Status ensureReadableDir(std::string_view path);

/// The slot name of attempt `attempt` (1-based) for `version`: the version, then "version-2", ...
std::string slotName(std::string_view version, int attempt);

/// Renames `staging` to the first free candidate name in `slotsDir`, or adopts an identical slot met on
/// the way (unless `force`). On adoption `staging` is left for the caller to remove.
errors::Result<InstallResult> publish(std::string_view staging, std::string_view slotsDir, std::string_view version,
                                      std::string_view protocol, bool force);

/// The first reason a session running as another user could not read `slot`: the install directory,
/// "versions" and the slot must be directories others can search and read, and the files sessions read
/// must be readable by others.
errors::Status CheckSessionAccess(std::string_view installDir, const Slot& slot);

/// dist, dist/client, dist/server, package.json, protocol.json and the required files, under slot.Path.
std::vector<std::string> sessionReadPaths(const Slot& slot);

/// Whether others may read (and, for a directory, search) `path`, following symbolic links.
errors::Status checkEveryoneCanRead(std::string_view path, bool mustBeDir);

}  // namespace assistant
