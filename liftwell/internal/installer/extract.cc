#include "liftwell/internal/installer/extract.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/tempfile.h"
#include "liftwell/internal/installer/fs_util.h"

namespace installer {

errors::Result<std::string> findBinary(std::string_view extracted_dir) {
  auto entries = base::ListDir(extracted_dir);
  if (!entries) {
    return errors::Fail(entries.error(), "failed to read extraction directory");
  }
  for (const base::DirEntry& e : *entries) {
    if (e.type != S_IFDIR) continue;
    const std::string candidate = base::Join(extracted_dir, e.name, kServerBinary);
    // Whatever kind of file it is: a binary that cannot run shows up when it is asked its version.
    if (base::Stat(candidate)) return candidate;
  }
  return errors::Failf("archive does not contain expected binary at */{}", kServerBinary);
}

namespace {

// No block or no inode left for this user (root may use the reserved ones): what a write that failed
// with ENOSPC leaves behind.
bool isFull(const std::string& dir) {
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) return false;
  const bool root = ::geteuid() == 0;
  const auto blocks = root ? vfs.f_bfree : vfs.f_bavail;
  const auto inodes = root ? vfs.f_ffree : vfs.f_favail;
  return blocks == 0 || (vfs.f_files != 0 && inodes == 0);
}

}  // namespace

errors::Result<ExtractResult> ExtractArchive(std::string_view archive_path, std::string_view parent_dir,
                                             std::stop_token stop) {
  auto dir = base::MakeTempDir(parent_dir, "lumicore-extract-*");
  if (!dir) {
    return errors::Fail(dir.error(), "failed to create extraction directory");
  }
  // Every failure from here removes the directory; success hands it to the caller.
  base::ScopeGuard remove_dir([&dir] { (void)base::RemoveAll(*dir); });

  base::ProcessSpec spec{.argv = {"tar", "xzf", std::string(archive_path), "-C", *dir}};
  spec.stdout_mode = base::Output::kDiscard;
  spec.stderr_mode = base::Output::kDiscard;
  auto run = base::RunProcess(spec, stop);
  if (!run) return errors::Fail(run.error(), "tar extraction failed");
  if (!run->Success()) {
    const errors::Error cause = run->ExitError();
    // tar's own words go nowhere; a full file system is the usual reason and is worth naming.
    if (isFull(*dir)) {
      return errors::Fail(errors::Wrap(cause.WithErrno(ENOSPC),
                                       "tar extraction failed: {}: no space left on device in {}", cause.message(),
                                       *dir));
    }
    return errors::Fail(cause, "tar extraction failed");
  }

  auto binary = findBinary(*dir);
  if (!binary) return errors::Fail(binary.error());

  // The binary is <dir>/<root>/bin/lumicore-server by construction.
  std::string rel = binary->substr(base::Clean(*dir).size() + 1);
  const std::string suffix = "/" + std::string(kServerBinary);
  if (rel.ends_with(suffix)) rel.resize(rel.size() - suffix.size());
  remove_dir.Dismiss();
  return ExtractResult{.ExtractedDir = *dir, .ArchiveRootDir = rel, .BinaryPath = *binary};
}

}  // namespace installer
