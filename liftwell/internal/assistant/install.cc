/*
 * Turns a package archive into a version slot that sessions can use, and checks that other users
 * can read a slot. An install unpacks into a staging directory beside the slots, verifies and
 * flushes the tree there, and only then renames it to a slot name, so an interrupted install
 * leaves staging debris and not a half-filled slot. That order must hold: each step relies on the
 * one before it. The access check is separate and changes nothing on disk.
 */
#include "liftwell/internal/assistant/install.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/tempfile.h"
#include "liftwell/internal/assistant/zip.h"

namespace assistant {

// A path that already exists is accepted as it stands, so permissions an administrator has set on
// it are not overwritten. Only a directory created here gets the chmod.
errors::Status ensureReadableDir(std::string_view pathView) {
  std::string path(pathView);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return errors::Ok();
  if (auto s = base::MkdirAll(path, 0755); !s)
    return errors::Fail(s.error(), "cannot create {}", path);
  // The creation mask may have taken bits away; sessions of every user must be able to search it.
  if (::chmod(path.c_str(), 0755) != 0) {
    auto e = errors::PathError("chmod", path, errno);
    return errors::Fail(e, "cannot set permissions on {}", path);
  }
  return errors::Ok();
}

// Attempt 1 gives the bare version and later ones add a suffix: "1.0.0", then "1.0.0-2",
// "1.0.0-3".
std::string slotName(std::string_view version, int attempt) {
  if (attempt <= 1) return std::string(version);
  return fmt::format("{}-{}", version, attempt);
}

// Tries the candidate names in order and stops at the first that is free or, without force,
// already holds the same version and protocol. If "1.0.0" is taken by a matching slot, force
// publishes "1.0.0-2", while no force returns "1.0.0" as adopted and leaves the staging directory
// for the caller to remove.
errors::Result<InstallResult> publish(std::string_view staging, std::string_view slotsDir, std::string_view version,
                                      std::string_view protocol, bool force) {
  for (int attempt = 1; attempt <= kSlotNameCandidates; ++attempt) {
    std::string name = slotName(version, attempt);
    std::string candidate = base::Join(slotsDir, name);
    struct stat st;
    // lstat makes a dangling symbolic link count as a taken name; stat would report it as absent.
    bool exists = ::lstat(candidate.c_str(), &st) == 0;
    if (!exists) {
      int err = errno;
      if (err != ENOENT) {
        auto e = errors::PathError("lstat", candidate, err);
        return errors::Fail(e, "cannot check {}", candidate);
      }
      // Another install may take the name after the lstat, so the rename itself must refuse to
      // replace an existing entry.
      auto renamed = base::RenameNoReplace(staging, candidate);
      if (renamed) {
        InstallResult r;
        r.slot.Name = name;
        r.slot.Path = candidate;
        r.slot.Version = std::string(version);
        r.slot.Protocol = std::string(protocol);
        return r;
      }
      if (!errors::HasErrno(renamed.error(), EEXIST) && !errors::HasErrno(renamed.error(), ENOTEMPTY)) {
        return errors::Fail(renamed.error(), "cannot publish {}", candidate);
      }
      // Something appeared under the name after the check: treat it like any existing entry.
    }
    if (!force) {
      // A slot that fails verification or declares another identity is passed over, not repaired
      // or replaced.
      auto slot = VerifySlot(candidate);
      if (slot && slot->Version == version && slot->Protocol == protocol) return InstallResult{std::move(*slot), true};
    }
  }
  return errors::Failf("no free slot name for version {} in {}", version, slotsDir);
}

errors::Result<InstallResult> InstallPackage(std::string_view installDir, std::string_view package,
                                             const std::optional<Identity>& expected, bool force) {
  std::string slotsDir = VersionsDir(installDir);
  RETURN_IF_ERROR(ensureReadableDir(slotsDir));
  // Staging inside the versions directory keeps the later rename within one directory.
  auto staging = base::MakeTempDir(slotsDir, std::string(kStagingPrefix) + "*");
  if (!staging) {
    return errors::Fail(staging.error(), "cannot create a staging directory in {}", slotsDir);
  }
  // Every way out that does not publish the staging directory removes it, adoption included.
  base::ScopeGuard remove_staging([&path = *staging] { (void)base::RemoveAll(path); });

  if (auto s = ExtractPackage(package, *staging); !s)
    return errors::Fail(s.error(), "extraction failed");
  auto id = VerifyInstallation(*staging);
  if (!id) {
    return errors::Fail(id.error(), "package is not a valid Vexla Assistant installation");
  }
  if (expected && (id->Version != expected->Version || id->Protocol != expected->Protocol)) {
    return errors::Failf("package declares version {} for protocol {}, but version {} for protocol {} was expected",
                         id->Version, id->Protocol, expected->Version, expected->Protocol);
  }
  // The version comes from the package's own content and becomes a path component, so it must be
  // checked before publishing.
  if (!IsUsableSlotName(id->Version))
    return errors::Failf("package version {} cannot name a slot directory", base::Quote(id->Version));
  // The protocol becomes a key of "selected.json" and a column of the listings: a line break would split
  // a row and a path separator has no place in it.
  if (!IsUsableProtocol(id->Protocol)) {
    return errors::Failf("package protocol {} contains a control character or a path separator",
                         base::Quote(id->Protocol));
  }
  // The selection that follows is made durable with fsync; the slot it names must be on disk first, or a
  // power failure could leave "selected.json" naming a slot whose files never reached the disk.
  if (int fd = ::open(staging->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    // syncfs flushes the whole file system holding the directory, which covers every extracted
    // file without opening each one.
    int rc = ::syncfs(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      auto e = errors::PathError("syncfs", *staging, err);
      return errors::Fail(e, "cannot flush {}", *staging);
    }
  }
  auto r = publish(*staging, slotsDir, id->Version, id->Protocol, force);
  // After adoption the staging tree is still there, so the guard stays armed.
  if (r && !r->adopted) {
    remove_staging.Dismiss();
    // The rename changed the versions directory, which the earlier flush could not cover. If this
    // fails, the caller gets an error although the slot already has its final name.
    if (auto st = base::SyncDir(slotsDir); !st) {
      return errors::Fail(st.error(), "cannot flush {}", slotsDir);
    }
  }
  return r;
}

// Directories are listed along with files because opening a file needs search permission on each
// directory above it.
std::vector<std::string> sessionReadPaths(const Slot& slot) {
  std::vector<std::string> paths;
  for (std::string_view rel : {"dist", "dist/client", "dist/server", "package.json", "protocol.json"})
    paths.push_back(base::Join(slot.Path, rel));
  for (std::string_view rel : requiredFiles) paths.push_back(base::Join(slot.Path, rel));
  return paths;
}

errors::Status checkEveryoneCanRead(std::string_view path, bool mustBeDir) {
  auto st = base::Stat(path);
  if (!st) return errors::Fail(st.error(), "cannot check {}", path);
  bool isDir = S_ISDIR(st->st_mode);
  if (mustBeDir && !isDir) return errors::Failf("{} is not a directory", path);
  // Only the bits for other users count: a directory needs read and search, a file read. Mode 0750
  // & 05 gives 0 and fails; 0755 & 05 gives 5 and passes.
  mode_t need = isDir ? 05 : 04;
  if ((st->st_mode & need) == need) return errors::Ok();
  return errors::Failf(
      "{} has mode {:o}, so sessions running as other users may not be able to read it; run chmod {} on it", path,
      st->st_mode & 0777, isDir ? "755" : "644");
}

// Checks from the install directory inwards and returns the first problem found.
errors::Status CheckSessionAccess(std::string_view installDir, const Slot& slot) {
  for (const std::string& dir : {std::string(installDir), VersionsDir(installDir), slot.Path})
    RETURN_IF_ERROR(checkEveryoneCanRead(dir, true));
  for (const std::string& p : sessionReadPaths(slot)) RETURN_IF_ERROR(checkEveryoneCanRead(p, false));
  return errors::Ok();
}

}  // namespace assistant
