/*
 * Renames a path to a random sibling name and, for RemoveAside, deletes it there. MoveAside draws
 * names until the rename finds a free one.
 */
#include "base/remove_aside.h"

#include <cerrno>
#include <cstdint>
#include <random>
#include <sys/random.h>

#include "base/files.h"
#include "base/paths.h"

namespace base {
namespace {

std::string randomDigits() {
  uint64_t v = 0;
  // A failed or short call falls back to a generator kept per thread, so there is no error to
  // report.
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    static thread_local std::mt19937_64 gen(std::random_device{}());
    v = gen();
  }
  return std::to_string(v % 1000000000000ull);
}

}  // namespace

errors::Result<std::string> MoveAside(std::string_view path, std::string_view prefix) {
  const std::string dir = DirName(path);
  for (int attempt = 0;; ++attempt) {
    std::string to = Join(dir, std::string(prefix) + randomDigits());
    auto moved = RenameNoReplace(path, to);
    if (moved) return to;
    // Only a taken name is worth another draw. Attempts 0 to 100 allow 101 renames, after which
    // EEXIST is returned like other errors.
    if (errors::HasErrno(moved.error(), EEXIST) && attempt < 100) continue;
    return errors::Fail(moved.error());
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
