/*
 * Builds a command line that hides a shared library from one program, by asking the dynamic loader
 * for the library's file and covering that file inside a private mount namespace before the
 * program starts.
 */
#include "tests/liftwell/hidden_library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {
namespace {

// The file the dynamic loader opens for `soname` (through its cache and search path), or "".
std::string LibraryFile(const std::string& soname) {
  void* h = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return "";
  link_map* map = nullptr;
  std::string file;
  // l_name belongs to the loader's entry for the library, so it is copied before dlclose can free
  // it.
  if (::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) file = map->l_name;
  ::dlclose(h);
  return file;
}

}  // namespace

std::optional<std::string> HiddenLibrary::Unavailable(const std::string& soname) {
  if (::geteuid() != 0) return std::string("hiding a library in a mount namespace needs root; run the suite as root");
  if (LibraryFile(soname).empty()) return soname + " is not installed, so there is nothing to hide";
  return std::nullopt;
}

std::vector<std::string> HiddenLibrary::Wrap(const std::string& soname, const std::vector<std::string>& argv) {
  const std::string file = LibraryFile(soname);
  if (file.empty()) throw std::runtime_error(soname + " not found");
  // sh takes the word after the script as $0, here the library's file, and argv as "$@"; -e stops
  // before exec if the mount fails.
  std::vector<std::string> wrapped{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec",
                                   "mount --bind /dev/null \"$0\"; exec \"$@\"", file};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

}  // namespace testing_support
