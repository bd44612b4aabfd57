#include "liftwell/cmd/access.h"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/paths.h"

namespace cmd {
namespace {

// The login name of the real user, or "uid=N" when the user database has none.
std::string RealUserName() {
  uid_t uid = getuid();
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return "uid=" + std::to_string(uid);
}

}  // namespace

errors::Status checkInstallDirWritable(const std::string& dir) {
  std::string candidate = dir;
  for (;;) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) break;
    if (errno != ENOENT) {
      auto cause = errors::PathError("stat", candidate, errno);
      return errors::Fail(cause, "cannot stat {}", candidate);
    }
    std::string parent = base::DirName(candidate);
    if (parent == candidate) return {};  // nothing left to test
    candidate = parent;
  }
  // Answered for the real user and group ids, as sudo leaves them, and aware of read-only mounts.
  if (::faccessat(AT_FDCWD, candidate.c_str(), W_OK, 0) == 0) return {};
  int err = errno;
  if (err == EACCES || err == EPERM) {
    return errors::Failf("{} does not have write permission to {}", RealUserName(), candidate);
  }
  auto cause = errors::FromErrno(err);
  return errors::Fail(cause, "access check on {} failed", candidate);
}

}  // namespace cmd
