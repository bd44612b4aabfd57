#include "liftwell/internal/installer/fs_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/tempfile.h"

namespace installer {

errors::Result<bool> MoveIntoPlace(const std::string& from, const std::string& to, bool replace,
                                   const std::string& aside) {
  if (replace) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) {
      // No exchange on this file system: move the old tree aside first, then the new one in.
      if (::rename(to.c_str(), aside.c_str()) == 0) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
          const int err = errno;
          (void)::rename(aside.c_str(), to.c_str());
          return errors::Fail(errors::PathError("rename", to, err));
        }
        if (::rename(aside.c_str(), from.c_str()) != 0) return errors::Fail(errors::PathError("rename", aside, errno));
        return true;
      }
      if (errno != ENOENT) return errors::Fail(errors::PathError("rename", to, errno));
    } else if (errno != ENOENT) {
      return errors::Fail(errors::PathError("rename", to, errno));
    }
  }
  // The installer's messages name the target alone.
  if (auto moved = base::RenameNoReplace(from, to); !moved) {
    return errors::Fail(errors::PathError("rename", to, moved.error().sys_errno()));
  }
  return false;
}

errors::Result<WorkDir> MakeWorkDir(std::string_view parent, std::string_view prefix) {
  std::string path = TRY(base::MakeTempDir(parent, std::string(prefix) + "*"));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    (void)base::RemoveAll(path);
    return errors::Fail(errors::PathError("lock", path, err));
  }
  return WorkDir{std::move(path), std::move(fd)};
}

void RemoveAbandonedWorkDirs(std::string_view parent, std::string_view prefix) {
  auto entries = base::ListDir(parent);
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    if (e.type != S_IFDIR || !e.name.starts_with(prefix) || e.name.size() == prefix.size() ||
        e.name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
      continue;
    }
    const std::string path = base::Join(parent, e.name);
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A directory whose lock can be taken belongs to a run that was killed before it cleaned up.
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) (void)base::RemoveAll(path);
  }
}

namespace {

// nftw has no user argument; one walk at a time per thread.
thread_local uint64_t t_treeBytes = 0;
thread_local uint64_t t_blockSize = 4096;

int addEntry(const char*, const struct stat* st, int type, struct FTW*) {
  uint64_t size = S_ISREG(st->st_mode) ? static_cast<uint64_t>(st->st_size) : 0;
  // Every entry takes at least one block (its inode's data or the directory's entries), files their
  // size rounded up to whole blocks.
  uint64_t blocks = std::max<uint64_t>(1, (size + t_blockSize - 1) / t_blockSize);
  t_treeBytes += blocks * t_blockSize;
  (void)type;
  return 0;
}

}  // namespace

errors::Result<uint64_t> TreeSizeOnDisk(std::string_view dir, uint64_t block_size) {
  const std::string d(dir);
  t_treeBytes = 0;
  t_blockSize = block_size == 0 ? 4096 : block_size;
  if (::nftw(d.c_str(), addEntry, 16, FTW_PHYS) != 0) return errors::Fail(errors::PathError("walk", d, errno));
  return t_treeBytes;
}

errors::Status CheckRoomFor(std::string_view source_dir, std::string_view target_dir) {
  const std::string target(target_dir);
  // A tree or file system that cannot be measured is left to the copy, which reports what is wrong.
  struct statvfs vfs;
  if (::statvfs(target.c_str(), &vfs) != 0) return errors::Ok();
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  auto size = TreeSizeOnDisk(source_dir, vfs.f_bsize);
  if (!size) return errors::Ok();
  const uint64_t needed = *size;
  if (needed <= free_bytes) return errors::Ok();
  auto mib = [](uint64_t n) { return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1024.0 * 1024.0)); };
  return errors::Fail(errors::New("not enough free space in {}: the new version needs {}, {} are free", target,
                                  mib(needed), mib(free_bytes))
                          .WithErrno(ENOSPC));
}

errors::Status SyncTree(std::string_view dir) {
  const std::string d(dir);
  base::UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errors::Fail(errors::PathError("open", d, errno));
  if (::syncfs(fd.get()) != 0) return errors::Fail(errors::PathError("sync", d, errno));
  return fd.Close(d);
}

}  // namespace installer
