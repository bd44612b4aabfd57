#include "base/install_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

#include "base/paths.h"

namespace base {

errors::Result<InstallDirLock> LockInstallDir(std::string_view dir) {
  std::string target = TRY(Abs(dir));
  // While the directory does not exist yet, its nearest existing ancestor stands in for it.
  for (;;) {
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return InstallDirLock(std::move(fd));
      if (errno == EWOULDBLOCK) {
        return errors::Fail(errors::New(
            "another liftwell command is changing {}; try again when it has finished", std::string(dir)));
      }
      return errors::Fail(errors::Wrap(errors::PathError("flock", target, errno), "cannot lock {}: {}",
                                       std::string(dir), errors::PathError("flock", target, errno).message()));
    }
    if ((errno != ENOENT && errno != ENOTDIR) || target == "/") {
      auto cause = errors::PathError("open", target, errno);
      return errors::Fail(errors::Wrap(cause, "cannot lock {}: {}", std::string(dir), cause.message()));
    }
    target = DirName(target);
  }
}

}  // namespace base
