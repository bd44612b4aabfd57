#include "liftwell/internal/installer/tree_adopt.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"

namespace installer {
namespace {

constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;

// Every call goes relative to the parent's descriptor and never follows a link, as the copy does.
class Adopter {
 public:
  Adopter(TreeOwner owner, std::optional<struct timespec> made_since) : owner_(owner), made_since_(made_since) {}

  errors::Status AdoptDir(int parent, const char* name, const std::string& path) {
    base::UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return errors::Fail(errors::PathError("open", path, errno));
    struct stat st{};
    if (::fstat(dir.get(), &st) != 0) return errors::Fail(errors::PathError("lstat", path, errno));
    // In ascending byte order, as the copy goes, so a failure part-way stops at the same entry.
    auto entries = TRY(base::ListDirAt(dir.get(), path));
    DirState state{.fd = dir.get(), .mode = st.st_mode & 07777, .opened_up = false};
    errors::Status result = errors::Ok();
    for (const base::DirEntry& child : entries) {
      result = AdoptEntry(state, child.name.c_str(), path + "/" + child.name);
      if (!result) break;
    }
    // A directory keeps its bits: a change of owner leaves a directory's set-group-id bit alone, and
    // one opened up for the walk is closed again (also after a failure).
    if (state.opened_up && ::fchmod(dir.get(), state.mode) != 0 && result) {
      result = errors::Fail(errors::PathError("chmod", path, errno));
    }
    if (!result) return result;
    if (NeedsOwner(st) && ::fchown(dir.get(), owner_.uid, owner_.gid) != 0) {
      return errors::Fail(errors::PathError("chown", path, errno));
    }
    // Last, after every change inside it.
    if (::futimens(dir.get(), nullptr) != 0) return errors::Fail(errors::PathError("chtimes", path, errno));
    return errors::Ok();
  }

 private:
  struct DirState {
    int fd;
    mode_t mode;      // the directory's permission bits as found
    bool opened_up;   // made writable for this walk
  };

  bool NeedsOwner(const struct stat& st) const { return st.st_uid != owner_.uid || st.st_gid != owner_.gid; }

  // Times at or after the moment the tree began to be made are this run's own. (An entry stamped
  // earlier than that by a clock running behind is simply given the current time.)
  bool MadeByThisRun(const struct stat& st) const {
    if (!made_since_) return false;
    auto not_before = [&](const struct timespec& t) {
      return t.tv_sec > made_since_->tv_sec || (t.tv_sec == made_since_->tv_sec && t.tv_nsec >= made_since_->tv_nsec);
    };
    return not_before(st.st_atim) && not_before(st.st_mtim);
  }

  errors::Status AdoptEntry(DirState& dir, const char* name, const std::string& path) {
    struct stat st{};
    if (::fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errors::Fail(errors::PathError("lstat", path, errno));
    }
    switch (st.st_mode & S_IFMT) {
      case S_IFDIR:
        return AdoptDir(dir.fd, name, path);
      case S_IFREG:
        if (st.st_nlink > 1) RETURN_IF_ERROR(Unshare(dir, name, st, path));
        return AdoptLeaf(dir.fd, name, st, path);
      case S_IFLNK:
      case S_IFIFO:
        return AdoptLeaf(dir.fd, name, st, path);
      default:
        // Devices and sockets are not part of an installed tree.
        return Modify(dir, path, "remove", [&] { return ::unlinkat(dir.fd, name, 0); });
    }
  }

  errors::Status AdoptLeaf(int dir, const char* name, const struct stat& st, const std::string& path) {
    if (NeedsOwner(st)) {
      if (::fchownat(dir, name, owner_.uid, owner_.gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return errors::Fail(errors::PathError("chown", path, errno));
      }
      // The change of owner cleared the set-id bits of a file; the copy keeps them.
      if (!S_ISLNK(st.st_mode) && (st.st_mode & kSetIdBits) != 0 &&
          ::fchmodat(dir, name, st.st_mode & 07777, 0) != 0) {
        return errors::Fail(errors::PathError("chmod", path, errno));
      }
    }
    if (MadeByThisRun(st)) return errors::Ok();
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    if (::utimensat(dir, name, now, AT_SYMLINK_NOFOLLOW) != 0) {
      return errors::Fail(errors::PathError("chtimes", path, errno));
    }
    return errors::Ok();
  }

  // Runs `op` (a call on an entry of `dir`, -1 and errno on failure); a directory this process may
  // not write to (an unprivileged run, a read-only directory from the archive) is opened up first.
  template <typename Op>
  errors::Status Modify(DirState& dir, const std::string& path, const char* what, Op op) {
    if (op() == 0) return errors::Ok();
    if (errno == EACCES && !dir.opened_up && ::fchmod(dir.fd, dir.mode | S_IRWXU) == 0) {
      dir.opened_up = true;
      if (op() == 0) return errors::Ok();
    }
    return errors::Fail(errors::PathError(what, path, errno));
  }

  // Replaces a hard-linked file by an independent copy under the same name: a new file in the same
  // directory, renamed over the link. `st` becomes the new file's status.
  errors::Status Unshare(DirState& dir, const char* name, struct stat& st, const std::string& path) {
    base::UniqueFd in(::openat(dir.fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return errors::Fail(errors::PathError("open", path, errno));
    std::string tmp;
    base::UniqueFd out;
    for (int attempt = 0; !out; ++attempt) {
      tmp = ".unlinked-" + std::to_string(st.st_ino) + "-" + std::to_string(attempt);
      RETURN_IF_ERROR(Modify(dir, path, "open", [&] {
        out = base::UniqueFd(::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return (out || errno == EEXIST) ? 0 : -1;
      }));
    }
    errors::Status result = base::CopyFileContents(in.get(), out.get(), path, path);
    // After the contents: a write by an unprivileged process clears set-id bits set before it.
    if (result && ::fchmod(out.get(), st.st_mode & 07777) != 0) {
      result = errors::Fail(errors::PathError("chmod", path, errno));
    }
    if (result && ::fstat(out.get(), &st) != 0) result = errors::Fail(errors::PathError("lstat", path, errno));
    if (result) result = out.Close(path);
    if (result && ::renameat(dir.fd, tmp.c_str(), dir.fd, name) != 0) {
      result = errors::Fail(errors::PathError("rename", path, errno));
    }
    if (!result) (void)::unlinkat(dir.fd, tmp.c_str(), 0);
    return result;
  }

  TreeOwner owner_;
  std::optional<struct timespec> made_since_;
};

}  // namespace

errors::Result<TreeOwner> CopyOwnerIn(std::string_view parent_dir) {
  const std::string p(parent_dir);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return errors::Fail(errors::PathError("stat", parent_dir, errno));
  return TreeOwner{.uid = ::geteuid(), .gid = (st.st_mode & S_ISGID) != 0 ? st.st_gid : ::getegid()};
}

errors::Status AdoptTree(std::string_view dir, TreeOwner owner, std::optional<struct timespec> made_since) {
  const std::string d(dir);
  Adopter adopter(owner, made_since);
  return adopter.AdoptDir(AT_FDCWD, d.c_str(), d);
}

}  // namespace installer
