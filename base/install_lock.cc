#include "base/install_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "base/paths.h"

namespace base {
namespace {

errors::Error busy(std::string_view dir) {
  return errors::New("another liftwell command is changing {}; try again when it has finished", std::string(dir));
}

errors::Error cannotLock(std::string_view dir, const errors::Error& cause) {
  return errors::Annotate(cause, "cannot lock {}", std::string(dir));
}

// One try at a directory's lock: the descriptor holding it, or what went wrong.
struct Attempt {
  UniqueFd fd;
  bool busy = false;     // another process holds it
  const char* op = "";   // the failed operation, with
  int err = 0;           // its errno
};

Attempt tryLock(const std::string& path) {
  Attempt a;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    a.op = "open";
    a.err = errno;
    return a;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    a.fd = std::move(fd);
  } else if (errno == EWOULDBLOCK) {
    a.busy = true;
  } else {
    a.op = "flock";
    a.err = errno;
  }
  return a;
}

// True when the locked directory is still the one at `path`: a holder removes the directories it
// made at release while holding their lock, and a lock taken on a removed directory guards nothing.
bool stillLinked(const UniqueFd& fd, const std::string& path) {
  struct stat held, now;
  if (::fstat(fd.get(), &held) != 0 || ::stat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

errors::Error attemptError(std::string_view dir, const std::string& path, const Attempt& a) {
  if (a.busy) return busy(dir);
  return cannotLock(dir, errors::PathError(a.op, path, a.err));
}

// The directories from `full` up to (not including) its nearest existing ancestor, deepest first, and
// that ancestor.
errors::Result<std::pair<std::vector<std::string>, std::string>> missingPart(std::string_view dir,
                                                                            const std::string& full) {
  std::vector<std::string> missing;
  std::string target = full;
  for (;;) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) return std::make_pair(std::move(missing), target);
    if ((errno != ENOENT && errno != ENOTDIR) || target == "/") {
      return errors::Fail(cannotLock(dir, errors::PathError("open", target, errno)));
    }
    missing.push_back(target);
    target = DirName(target);
  }
}

}  // namespace

InstallDirLock::InstallDirLock(InstallDirLock&& o) noexcept
    : fd_(std::move(o.fd_)), created_(std::exchange(o.created_, {})) {}

InstallDirLock& InstallDirLock::operator=(InstallDirLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = std::move(o.fd_);
    created_ = std::exchange(o.created_, {});
  }
  return *this;
}

InstallDirLock::~InstallDirLock() { Release(); }

void InstallDirLock::Release() {
  // Still holding the lock: nobody else can be filling these directories.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) break;  // not empty: the command installed something
  }
  created_.clear();
  fd_ = UniqueFd();
}

errors::Result<InstallDirLock> LockInstallDir(std::string_view dir) {
  const std::string full = TRY(Abs(dir));
  // A directory removed or replaced between the look and the lock is looked at again.
  constexpr int kRounds = 10;
  for (int round = 0;; ++round) {
    const bool again = round + 1 < kRounds;
    auto [missing, ancestor] = TRY(missingPart(dir, full));
    if (missing.empty()) {
      Attempt a = tryLock(full);
      if (!a.fd) {
        if (a.err == ENOENT && again) continue;
        return errors::Fail(attemptError(dir, full, a));
      }
      if (!stillLinked(a.fd, full) && again) continue;
      return InstallDirLock(std::move(a.fd), {});
    }
    // The directory does not exist yet. It is made and locked under its nearest existing ancestor's
    // lock, which every other command that finds it missing takes too; a command that finds it existing
    // locks the directory itself, so both always contend for the same lock. Only the holder of the
    // directory's lock ever removes what was made (at release, while still holding it); a command that
    // fails here leaves the empty directories to the holder.
    Attempt outer = tryLock(ancestor);
    if (!outer.fd) {
      if (outer.err == ENOENT && again) continue;
      return errors::Fail(attemptError(dir, ancestor, outer));
    }
    std::vector<std::string> created;
    bool vanished = false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) == 0) {
        created.push_back(*it);
      } else if (errno == ENOENT && again) {
        vanished = true;  // a parent was removed by the holder that made it
        break;
      } else if (errno != EEXIST) {
        return errors::Fail(cannotLock(dir, errors::PathError("mkdir", *it, errno)));
      }
    }
    if (vanished) continue;
    Attempt inner = tryLock(full);
    if (!inner.fd) {
      if (inner.err == ENOENT && again) continue;
      return errors::Fail(attemptError(dir, full, inner));
    }
    if (!stillLinked(inner.fd, full) && again) continue;
    return InstallDirLock(std::move(inner.fd), std::move(created));
  }
}

}  // namespace base
