#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "base/paths.h"
#include "base/scope_guard.h"

namespace base {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Status UniqueFd::Close(std::string_view path) {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errors::Fail(errors::PathError("close", path, errno));
  return {};
}

errors::Result<struct stat> Stat(std::string_view path) {
  struct stat st;
  std::string p(path);
  if (::stat(p.c_str(), &st) != 0) return errors::Fail(errors::PathError("stat", path, errno));
  return st;
}

errors::Result<struct stat> Lstat(std::string_view path) {
  struct stat st;
  std::string p(path);
  if (::lstat(p.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", path, errno));
  return st;
}

errors::Status WriteAll(int fd, std::string_view data, std::string_view path_for_errors) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor is full: wait for room rather than fail half way.
      struct pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
        return errors::Fail(errors::PathError("poll", path_for_errors, errno));
      }
      continue;
    }
    return errors::Fail(errors::PathError("write", path_for_errors, errno));
  }
  return {};
}

errors::Status CopyFileContents(int in, int out, std::string_view in_path, std::string_view out_path) {
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // This pair of files cannot be copied by the kernel (EPERM: some file systems refuse it outright):
    // the plain loop below goes on from where it stopped.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) break;
    return errors::Fail(errors::PathError("write", out_path, errno));
  }
  // One buffer per thread: a tree of 20,000 files copied across file systems allocates it once.
  static thread_local std::vector<char> buf;
  if (buf.empty()) buf.resize(std::size_t{1} << 20);
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::PathError("read", in_path, errno));
    if (n == 0) return {};
    RETURN_IF_ERROR(WriteAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), out_path));
  }
}

errors::Error RenameError(std::string_view from, std::string_view to, int errnum) {
  return errors::New("rename {} {}: {}", from, to, errors::ErrnoText(errnum)).WithErrno(errnum);
}

errors::Status RenameNoReplace(std::string_view from, std::string_view to) {
  const std::string f(from), t(to);
  if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return errors::Fail(RenameError(from, to, errno));
  // No RENAME_NOREPLACE on this file system.
  struct stat st{};
  if (::lstat(t.c_str(), &st) == 0) return errors::Fail(RenameError(from, to, EEXIST));
  if (::rename(f.c_str(), t.c_str()) != 0) return errors::Fail(RenameError(from, to, errno));
  return {};
}

namespace {

errors::Result<std::string> ReadAll(const UniqueFd& fd, std::string_view path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

errors::Result<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errors::Fail(errors::PathError("open", path, errno));
  return ReadAll(fd, path);
}

const errors::Error& ErrNotRegularFile() {
  static const errors::Error err = errors::New("not a regular file");
  return err;
}

errors::Result<UniqueFd> OpenRegularFile(std::string_view path) {
  std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errors::Fail(errors::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errors::Fail(errors::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail(ErrNotRegularFile(), "open {}", path);
  }
  // Reads of a regular file never block anyway; clear the flag so nothing downstream is surprised.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

errors::Result<std::string> ReadRegularFile(std::string_view path) {
  UniqueFd fd = TRY(OpenRegularFile(path));
  return ReadAll(fd, path);
}

errors::Status MkdirAll(std::string_view path, mode_t mode) {
  const std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::PathError("mkdir", path, ENOTDIR));
  }
  const std::string parent = DirName(path);
  if (parent != p && parent != "." && parent != "/") RETURN_IF_ERROR(MkdirAll(parent, mode));
  if (::mkdir(p.c_str(), mode) != 0) {
    const int err = errno;
    // Another creator won the race, or the path ends in "." or "..": fine if a directory stands there.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::PathError("mkdir", path, err));
  }
  return {};
}

errors::Result<std::vector<DirEntry>> ListDirAt(int dirfd, std::string_view path) {
  // A stream of its own over the same directory: closing it must not close the caller's descriptor.
  UniqueFd own(::dup(dirfd));
  if (!own) return errors::Fail(errors::PathError("open", path, errno));
  DIR* dir = ::fdopendir(own.get());
  if (dir == nullptr) return errors::Fail(errors::PathError("open", path, errno));
  own.release();  // the stream owns it now
  ScopeGuard close_dir([dir] { ::closedir(dir); });
  ::rewinddir(dir);  // the duplicate shares the caller's position, which may not be at the start
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    mode_t type = DTTOIF(e->d_type);
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not say; look, without following a link.
      struct stat st{};
      if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {  // gone since the directory was read: not an entry any more
          errno = 0;
          continue;
        }
        return errors::Fail(errors::PathError("lstat", Join(path, name), errno));
      }
      type = st.st_mode & S_IFMT;
    }
    out.push_back({std::string(name), type});
    errno = 0;
  }
  if (errno != 0) return errors::Fail(errors::PathError("readdirent", path, errno));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

errors::Result<std::vector<DirEntry>> ListDir(std::string_view dir) {
  const std::string d(dir);
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errors::Fail(errors::PathError("open", dir, errno));
  return ListDirAt(fd.get(), dir);
}

namespace {

errors::Status RemoveEntry(int dirfd, const std::string& name, const std::string& path);

// Empties the directory open as `dirfd` (whose path is `path`, for messages) depth first. Goes on after
// a failure, so as much as possible is removed, and reports the first.
errors::Status RemoveContents(int dirfd, const std::string& path) {
  auto entries = ListDirAt(dirfd, path);
  if (!entries) return errors::Fail(entries.error());
  errors::Status first_error;
  for (const DirEntry& e : *entries) {
    auto st = RemoveEntry(dirfd, e.name, path + "/" + e.name);
    if (!st && first_error) first_error = st;
  }
  return first_error;
}

// Removes the entry `name` of the directory open as `dirfd` (AT_FDCWD: `name` is a path), and for a
// directory everything below it, never following symbolic links: a link is removed itself. `path`
// names the entry in messages.
errors::Status RemoveEntry(int dirfd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlink_err = errno;
  // Linux refuses to unlink a directory with EISDIR; POSIX allows EPERM for it too.
  if (unlink_err != EISDIR && unlink_err != EPERM) {
    return errors::Fail(errors::PathError("unlinkat", path, unlink_err));
  }
  UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) {
    if (errno == ENOENT) return {};
    // Not a directory after all: the unlink's own refusal is the cause (an immutable file, a sticky
    // directory owned by someone else), not the failed attempt to open it as a directory.
    if (errno == ENOTDIR || errno == ELOOP) return errors::Fail(errors::PathError("unlinkat", path, unlink_err));
    return errors::Fail(errors::PathError("open", path, errno));
  }
  auto st = RemoveContents(sub.get(), path);
  sub = UniqueFd();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    if (!st) return st;
    return errors::Fail(errors::PathError("unlinkat", path, errno));
  }
  return st;
}

}  // namespace

errors::Status RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  const std::string p(path);
  return RemoveEntry(AT_FDCWD, p, p);
}

errors::Status SyncDir(std::string_view dir) {
  std::string p(dir);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errors::Fail(errors::PathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return errors::Fail(errors::PathError("sync", dir, errno));
  return {};
}

}  // namespace base
