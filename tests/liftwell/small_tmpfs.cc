/*
 * Mounts a size-limited tmpfs for the object's lifetime and can fill it up, measuring the
 * remaining space with statvfs before each write of the filler file.
 */
#include "tests/liftwell/small_tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace testing_support {

std::optional<std::string> SmallTmpfs::Unavailable() {
  if (::geteuid() != 0) return std::string("mounting a small tmpfs to fill needs root; run the suite as root");
  return std::nullopt;
}

SmallTmpfs::SmallTmpfs(std::string dir, uint64_t bytes) : dir_(std::move(dir)) {
  ::mkdir(dir_.c_str(), 0755);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    throw std::runtime_error("mount tmpfs at " + dir_ + ": " + std::strerror(errno));
  }
}

// MNT_DETACH detaches the mount at once even while files in it are open, where a plain unmount
// would fail with EBUSY.
SmallTmpfs::~SmallTmpfs() { ::umount2(dir_.c_str(), MNT_DETACH); }

uint64_t SmallTmpfs::Free() const {
  struct statvfs vfs;
  if (::statvfs(dir_.c_str(), &vfs) != 0) return 0;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

void SmallTmpfs::Fill(uint64_t keep) const {
  const std::string path = dir_ + "/.filler";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + path);
  std::vector<char> page(4096, 'f');
  // Space is checked before each 4096-byte write, so with 8192 bytes free and `keep` 6000 one more
  // page goes in and 4096 remain.
  while (Free() > keep && ::write(fd, page.data(), page.size()) > 0) {
  }
  ::close(fd);
}

}  // namespace testing_support
