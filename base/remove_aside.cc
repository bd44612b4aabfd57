#include "base/remove_aside.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/paths.h"

namespace base {
namespace {

std::string randomDigits() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    static thread_local std::mt19937_64 gen(std::random_device{}());
    v = gen();
  }
  return std::to_string(v % 1000000000000ull);
}

}  // namespace

errors::Result<std::string> MoveAside(std::string_view path, std::string_view prefix) {
  const std::string from(path);
  const std::string dir = DirName(from);
  for (int attempt = 0;; ++attempt) {
    std::string to = Join(dir, std::string(prefix) + randomDigits());
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    int err = errno;
    if (err == EEXIST && attempt < 100) continue;
    if (err == EINVAL || err == ENOSYS) {
      // No RENAME_NOREPLACE on this file system: a random name that is free now is the best there is.
      struct stat st;
      if (::lstat(to.c_str(), &st) == 0 && attempt < 100) continue;
      if (::rename(from.c_str(), to.c_str()) == 0) return to;
      err = errno;
    }
    return errors::Fail(errors::New("rename {} {}: {}", from, to, errors::ErrnoText(err)).WithErrno(err));
  }
}

errors::Status RemoveAside(std::string_view path, std::string_view prefix) {
  auto aside = MoveAside(path, prefix);
  if (!aside) {
    if (errors::HasErrno(aside.error(), ENOENT)) return errors::Ok();
    return errors::Fail(aside.error());
  }
  return RemoveAll(*aside);
}

}  // namespace base
