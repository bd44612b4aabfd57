#include "liftwell/internal/installer/version_dirs.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/remove_aside.h"
#include "base/scope_guard.h"
#include "base/tempfile.h"
#include "liftwell/internal/installer/docs.h"
#include "liftwell/internal/installer/fs_util.h"
#include "liftwell/internal/installer/tree_adopt.h"
#include "liftwell/internal/installer/tree_copy.h"
#include "liftwell/internal/installer/version.h"

namespace installer {
namespace {

constexpr std::string_view kInstallWorkPrefix = ".lumicore-install-";
// A version directory being removed is first renamed to this private name, so a kill part-way never
// leaves a half-deleted tree that still counts as an installed version.
constexpr std::string_view kRemovingPrefix = ".lumicore-remove-";

errors::Error WrapMsg(const errors::Error& cause, std::string_view what) {
  return errors::Annotate(cause, "{}", what);
}

}  // namespace

namespace {

// Moves `source_dir` to `staged` and gives it what a copy would have; false when the rename cannot be
// done (another file system, most often), and the tree is then copied as usual.
errors::Result<bool> moveTree(std::string_view source_dir, const std::string& holder, const std::string& staged,
                              std::optional<struct timespec> made_since) {
  if (::rename(std::string(source_dir).c_str(), staged.c_str()) != 0) return false;
  const TreeOwner owner = TRY(CopyOwnerIn(holder));
  RETURN_IF_ERROR(AdoptTree(staged, owner, made_since));
  return true;
}

}  // namespace

errors::Result<std::string> InstallToDir(std::string_view source_dir, std::string_view version,
                                         std::string_view install_dir, bool force, SourceTree source,
                                         std::optional<struct timespec> made_since) {
  const std::string target = base::Join(install_dir, version);
  auto abs_install = base::Abs(install_dir);
  if (!abs_install) return errors::Fail(WrapMsg(abs_install.error(), "failed to resolve install directory"));
  auto abs_target = base::Abs(target);
  if (!abs_target) return errors::Fail(WrapMsg(abs_target.error(), "failed to resolve target directory"));
  if (!base::IsWithin(*abs_install, *abs_target)) {
    return errors::Failf("version {} resolves to a path outside the install directory", base::Quote(version));
  }
  auto already_exists = [&] {
    return errors::Failf("version {} already exists at {}; use --force to reinstall", version, target);
  };
  const bool exists = static_cast<bool>(base::Stat(target));
  if (exists && !force) return already_exists();

  const std::string_view dir = install_dir.empty() ? std::string_view(".") : install_dir;
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return errors::Fail(st.error(), "failed to create install directory {}", install_dir);
  }
  // The copy is built in a private directory next to the target (same file system, so the final
  // rename is atomic); its hidden name is neither "bundled" nor a version string.
  // A run that was killed half-way left its private copy behind; it goes now.
  RemoveAbandonedWorkDirs(dir, kInstallWorkPrefix);
  auto work = MakeWorkDir(dir, kInstallWorkPrefix);
  if (!work) return errors::Fail(WrapMsg(work.error(), "failed to copy files"));
  const std::string& holder = work->path;
  const std::string staged = holder + "/tree";
  // Every failure from here removes the private copy; success removes what is left in it below.
  base::ScopeGuard remove_holder([&holder] { (void)base::RemoveAll(holder); });
  bool moved = false;
  if (source == SourceTree::kMovable) {
    auto m = moveTree(source_dir, holder, staged, made_since);
    if (!m) return errors::Fail(WrapMsg(m.error(), "failed to copy files"));
    moved = *m;
  }
  if (!moved) {
    // A copy that cannot fit is refused before it fills the file system that running sessions use.
    if (auto st = CheckRoomFor(source_dir, dir); !st) return errors::Fail(st.error());
    if (auto st = CopyTree(source_dir, staged); !st) return errors::Fail(WrapMsg(st.error(), "failed to copy files"));
  }
  // On disk before the version appears under its name.
  if (auto st = SyncTree(staged); !st) return errors::Fail(WrapMsg(st.error(), "failed to copy files"));

  auto exchanged = MoveIntoPlace(staged, target, force, holder + "/old");
  if (!exchanged) {
    if (!force && errors::HasErrno(exchanged.error(), EEXIST)) return already_exists();
    return errors::Fail(WrapMsg(exchanged.error(), "failed to copy files"));
  }
  remove_holder.Dismiss();
  // After an exchange the holder has the old tree; otherwise it is empty.
  if (auto st = base::RemoveAll(holder); !st && *exchanged) {
    return errors::Fail(st.error(), "failed to remove existing installation at {}", target);
  }
  return target;
}

void RemoveLeftovers(std::string_view install_dir) {
  auto entries = base::ListDir(install_dir);
  if (!entries) return;
  RemoveAbandonedWorkDirs(install_dir, kInstallWorkPrefix);
  // Documentation unpacked ahead of its version by a killed run.
  RemoveAbandonedWorkDirs(install_dir, kDocsWorkPrefix);
  for (const base::DirEntry& e : *entries) {
    if (e.name.starts_with(kRemovingPrefix)) (void)base::RemoveAll(base::Join(install_dir, e.name));
    // Documentation unpacked by a killed run, beside a version's docs.
    if (e.type == S_IFDIR && IsVersionString(e.name)) {
      RemoveAbandonedWorkDirs(base::Join(install_dir, e.name), kDocsWorkPrefix);
    }
  }
}

errors::Result<std::vector<std::string>> FindInstalledVersions(std::string_view install_dir) {
  auto entries = base::ListDir(install_dir);
  if (!entries) {
    return errors::Fail(entries.error(), "failed to read install directory {}", install_dir);
  }
  std::vector<std::string> versions;
  for (const base::DirEntry& e : *entries) {
    if (e.type == S_IFDIR && e.name != kBundledDir && IsVersionString(e.name)) versions.push_back(e.name);
  }
  return versions;
}

RemoveVersionsResult RemoveVersions(std::string_view install_dir, const std::vector<std::string>& versions) {
  RemoveVersionsResult result;
  const std::string bundled = base::Join(install_dir, kBundledDir);
  auto st = base::Stat(bundled);
  if (!st) {
    if (errors::IsNotExist(st.error())) {
      result.status = errors::Failf("bundled directory {} does not exist", bundled);
    } else {
      result.status = errors::Fail(st.error(), "failed to access bundled directory {}", bundled);
    }
    return result;
  }
  if (!S_ISDIR(st->st_mode)) {
    result.status = errors::Failf("bundled path {} exists but is not a directory", bundled);
    return result;
  }
  auto abs_install = base::Abs(install_dir);
  if (!abs_install) {
    result.status = errors::Fail(abs_install.error(), "failed to resolve install directory path {}", install_dir);
    return result;
  }

  std::vector<std::string> failures;
  for (const std::string& name : versions) {
    if (name == kBundledDir || !IsVersionString(name)) {
      failures.push_back(fmt::format("refusing to remove {}: not a valid version directory", base::Quote(name)));
      continue;
    }
    const std::string path = base::Join(install_dir, name);
    auto abs = base::Abs(path);
    if (!abs) {
      failures.push_back(fmt::format("failed to resolve path {}: {}", path, abs.error().message()));
      continue;
    }
    if (!base::IsWithin(*abs_install, *abs)) continue;
    if (auto rm = base::RemoveAside(path, kRemovingPrefix); !rm) {
      failures.push_back(fmt::format("failed to remove {}: {}", path, rm.error().message()));
      continue;
    }
    result.removed.push_back(name);
  }
  if (!failures.empty()) {
    result.status = errors::Failf("cleanup completed with {} error(s): [{}]", failures.size(), fmt::join(failures, " "));
  }
  return result;
}

}  // namespace installer
