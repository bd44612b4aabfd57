#include "base/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/paths.h"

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
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("write", path_for_errors, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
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
    return errors::Fail(errors::Wrap(ErrNotRegularFile(), "open {}: {}", path, ErrNotRegularFile().message()));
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

namespace {

// Empties the directory open as `dirfd` (whose path is `path`, for messages) depth first, never
// following symbolic links: a link is removed itself.
errors::Status RemoveContents(int dirfd, const std::string& path) {
  int dup_fd = ::dup(dirfd);
  if (dup_fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return errors::Fail(errors::PathError("open", path, errno));
  }
  errors::Status first_error;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = path + "/" + std::string(name);
    if (::unlinkat(dirfd, e->d_name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (first_error) first_error = errors::Fail(errors::PathError("unlinkat", child, errno));
      continue;
    }
    int sub = ::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno != ENOENT && first_error) first_error = errors::Fail(errors::PathError("open", child, errno));
      continue;
    }
    auto st = RemoveContents(sub, child);
    ::close(sub);
    if (!st && first_error) first_error = st;
    if (::unlinkat(dirfd, e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT && first_error) {
      first_error = errors::Fail(errors::PathError("unlinkat", child, errno));
    }
  }
  ::closedir(dir);
  return first_error;
}

}  // namespace

errors::Status RemoveAll(std::string_view path) {
  std::string p(path);
  if (p.empty()) return {};
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return errors::Fail(errors::PathError("unlinkat", p, errno));
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return errors::Fail(errors::PathError("open", p, errno));
  }
  auto st = RemoveContents(fd, p);
  ::close(fd);
  if (::rmdir(p.c_str()) != 0 && errno != ENOENT) {
    if (!st) return st;
    return errors::Fail(errors::PathError("unlinkat", p, errno));
  }
  return {};
}

errors::Status SyncDir(std::string_view dir) {
  std::string p(dir);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errors::Fail(errors::PathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return errors::Fail(errors::PathError("sync", dir, errno));
  return {};
}

}  // namespace base
