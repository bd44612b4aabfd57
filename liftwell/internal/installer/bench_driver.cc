// Drives InstallToDir and extractZip from the command line for bench/install_vs_cp and
// bench/docs_vs_bsdtar, which time this program against cp -a and bsdtar.
//
//   installer_bench_driver install <source tree> <install dir> <version>
//   installer_bench_driver docs <zip> <destination dir>
#include <cstdio>
#include <string>

#include "liftwell/internal/installer/docs.h"
#include "liftwell/internal/installer/version_dirs.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "install" && argc == 5) {
    auto r = installer::InstallToDir(argv[2], argv[4], argv[3], false);
    if (!r) {
      std::fprintf(stderr, "Error: %s\n", r.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "docs" && argc == 4) {
    auto r = installer::extractZip(argv[2], argv[3]);
    if (!r) {
      std::fprintf(stderr, "Error: %s\n", r.error().message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: %s install <tree> <install dir> <version> | docs <zip> <dest>\n", argv[0]);
  return 2;
}
