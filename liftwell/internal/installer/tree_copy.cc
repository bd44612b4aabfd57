/*
 * Recreates a file tree under a new path by recursing over directory descriptors. CopyTree
 * examines the root and hands it to CopyEntry, which picks a handler by file type; for a
 * directory, CopyDir makes and opens the destination, and CopyDirContents calls CopyEntry again
 * for each child. Copier holds no state: descriptors and names for the system calls, and full
 * paths for error messages, travel down as arguments. The first error travels back up through the
 * same calls, and what was already created stays for the caller to remove.
 */
#include "liftwell/internal/installer/tree_copy.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "liftwell/internal/installer/fs_util.h"

namespace installer {
namespace {

// Every open and create goes relative to the parent's descriptor, so a 20,000-file tree costs no
// repeated path walks, and O_NOFOLLOW keeps a link swapped in during the copy from being followed.
class Copier {
 public:
  // `src_name` is relative to `src_dir`, `dst_name` to `dst_dir`; the paths are for messages.
  errors::Status CopyEntry(int src_dir, const char* src_name, int dst_dir, const char* dst_name,
                           const struct stat& st, const std::string& src_path, const std::string& dst_path) {
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR:
        return CopyDir(src_dir, src_name, dst_dir, dst_name, st, src_path, dst_path);
      case S_IFREG:
        return CopyFile(src_dir, src_name, dst_dir, dst_name, st, src_path, dst_path);
      case S_IFLNK:
        return CopySymlink(src_dir, src_name, dst_dir, dst_name, st, src_path, dst_path);
      case S_IFIFO:
        if (::mkfifoat(dst_dir, dst_name, st.st_mode & 0777) != 0) {
          return errors::Fail(errors::PathError("mkfifo", dst_path, errno));
        }
        // The umask trims the mode given to mkfifoat (0666 under umask 022 becomes 0644), so the
        // exact bits are set afterwards.
        if (::fchmodat(dst_dir, dst_name, st.st_mode & 07777, 0) != 0) {
          return errors::Fail(errors::PathError("chmod", dst_path, errno));
        }
        return errors::Ok();
      default:
        return errors::Ok();  // devices and sockets are not part of an installed tree
    }
  }

 private:
  errors::Status CopyDir(int src_parent, const char* src_name, int dst_parent, const char* dst_name,
                         const struct stat& st, const std::string& src_path, const std::string& dst_path) {
    // An existing directory is accepted and filled, and entries in it that the source lacks stay.
    // EEXIST also comes back when the name is a file or a link; the open below then fails, because
    // it demands a real directory.
    if (::mkdirat(dst_parent, dst_name, 0755) != 0 && errno != EEXIST) {
      return errors::Fail(errors::PathError("mkdir", dst_path, errno));
    }
    base::UniqueFd dst(::openat(dst_parent, dst_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst) return errors::Fail(errors::PathError("open", dst_path, errno));
    errors::Status result = CopyDirContents(src_parent, src_name, dst.get(), src_path, dst_path);
    // The bits go on last (and also after a failure), so a read-only directory was writable while
    // it was being filled.
    if (::fchmod(dst.get(), st.st_mode & 07777) != 0 && result) {
      // Reached only when the filling succeeded, so an earlier error from the contents is not
      // replaced by this one.
      result = errors::Fail(errors::PathError("chmod", dst_path, errno));
    }
    return result;
  }

  errors::Status CopyDirContents(int src_parent, const char* name, int dst, const std::string& src_path,
                                 const std::string& dst_path) {
    // Once fdopendir succeeds, the stream owns this descriptor and closedir releases it. It stays
    // open while the children are copied, as does the destination's, so each nesting level holds
    // two descriptors.
    int src = ::openat(src_parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (src < 0) return errors::Fail(errors::PathError("open", src_path, errno));
    DIR* dp = ::fdopendir(src);
    if (dp == nullptr) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(src);
      return errors::Fail(errors::PathError("open", src_path, err));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again after each stored name, since the allocation there may change it.
    errno = 0;
    while (dirent* e = ::readdir(dp)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
      names.emplace_back(e->d_name);
      errno = 0;
    }
    if (errno != 0) {
      const int err = errno;
      ::closedir(dp);
      return errors::Fail(errors::PathError("readdirent", src_path, err));
    }
    std::sort(names.begin(), names.end());
    errors::Status result = errors::Ok();
    for (const std::string& child : names) {
      const std::string child_src = src_path + "/" + child;
      const std::string child_dst = dst_path + "/" + child;
      struct stat st{};
      if (::fstatat(src, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        result = errors::Fail(errors::PathError("lstat", child_src, errno));
        // Leaves the loop instead of returning, so that closedir below still runs.
        break;
      }
      result = CopyEntry(src, child.c_str(), dst, child.c_str(), st, child_src, child_dst);
      if (!result) break;
    }
    ::closedir(dp);
    return result;
  }

  errors::Status CopyFile(int src_dir, const char* src_name, int dst_dir, const char* dst_name,
                          const struct stat& st, const std::string& src_path, const std::string& dst_path) {
    base::UniqueFd in(::openat(src_dir, src_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return errors::Fail(errors::PathError("open", src_path, errno));
    // Created private to the owner until the final bits are set; an existing file is truncated and
    // reused.
    base::UniqueFd out(::openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return errors::Fail(errors::PathError("open", dst_path, errno));
    if (st.st_size > 0) RETURN_IF_ERROR(base::CopyFileContents(in.get(), out.get(), src_path, dst_path));
    // After the contents: a write by an unprivileged copier would clear set-id bits set before it.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errors::Fail(errors::PathError("chmod", dst_path, errno));
    // Closed explicitly so that an error reported only at close fails the copy.
    return out.Close(dst_path);
  }

  errors::Status CopySymlink(int src_dir, const char* src_name, int dst_dir, const char* dst_name,
                             const struct stat& st, const std::string& src_path, const std::string& dst_path) {
    // readlinkat cuts a long target short without an error, so only a result smaller than the
    // buffer proves that it fitted. A 7-byte target gets 8 bytes and reads 7, which is accepted.
    // Had it grown to 12 since the lstat, the read would fill all 8, and the buffer would double
    // to 16.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    while (true) {
      const ssize_t n = ::readlinkat(src_dir, src_name, target.data(), target.size());
      if (n < 0) return errors::Fail(errors::PathError("readlink", src_path, errno));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), dst_dir, dst_name) != 0) {
      return errors::Fail(errors::PathError("symlink", dst_path, errno));
    }
    return errors::Ok();
  }
};

}  // namespace

errors::Status CopyTree(std::string_view src, std::string_view dst) {
  const std::string s(src), d(dst);
  struct stat st{};
  if (::lstat(s.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", src, errno));
  // The root is handled like any entry, relative to the working directory.
  if (S_ISDIR(st.st_mode)) RETURN_IF_ERROR(base::MkdirAll(base::DirName(d), 0755));
  Copier copier;
  return copier.CopyEntry(AT_FDCWD, s.c_str(), AT_FDCWD, d.c_str(), st, s, d);
}

}  // namespace installer
