// Documentation bundles: the unpacking of arbitrary zip archives.
//
// Input: a zip archive, written to a file and unpacked for real into a fresh directory with an
// untouched sibling beside it; libzip also reads every entry from memory, as the reference.
// Properties: unpacking never creates anything outside the destination, whether it succeeds or not;
// after a successful unpacking the tree holds no symbolic link and no set-id or sticky bit, every
// entry the archive names is there with the kind it names, every entry's data was readable by libzip
// without error, and every file holds exactly the data of the last entry of its name.
#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/paths.h"
#include "fuzz/check.h"
#include "fuzz/input.h"
#include "fuzz/scratch_box.h"
#include "fuzz/zip_reference.h"
#include "liftwell/internal/installer/docs.h"

namespace fs = std::filesystem;

namespace {

fuzz::ScratchBox* scratch = nullptr;

// Whether the extraction must make a directory for the entry: a trailing "/", or the directory
// attribute of the system that made it.
bool isDir(const fuzz::ZipEntry& e) {
  if (!e.name.empty() && e.name.back() == '/') return true;
  if (e.opsys == ZIP_OPSYS_UNIX || e.opsys == ZIP_OPSYS_OS_X) return S_ISDIR(e.attr >> 16);
  if (e.opsys == ZIP_OPSYS_DOS || e.opsys == ZIP_OPSYS_WINDOWS_NTFS || e.opsys == ZIP_OPSYS_VFAT) {
    return (e.attr & 0x10) != 0;
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = new fuzz::ScratchBox("docs_unzip", "docs.zip", "docs");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dest = scratch->dest();
  scratch->prepare(data, size);
  const auto st = installer::extractZip(scratch->archive(), dest);
  scratch->checkNothingBeside();
  if (st) {
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      struct stat sb;
      FUZZ_CHECK(::lstat(e.path().c_str(), &sb) == 0, "an unpacked path vanished");
      FUZZ_CHECK(S_ISDIR(sb.st_mode) || S_ISREG(sb.st_mode), "unpacking made something that is not a file or directory");
      FUZZ_CHECK((sb.st_mode & 07000) == 0, "unpacking set a set-id or sticky bit");
    }
    // What each path must hold: the last entry of that path decides, as later entries replace files.
    const std::vector<fuzz::ZipEntry> entries = fuzz::readZipEntries(data, size);
    std::map<std::string, const fuzz::ZipEntry*> last;
    for (const fuzz::ZipEntry& e : entries) {
      FUZZ_CHECK(isDir(e) || e.readable, "unpacking accepted an entry whose data libzip cannot read");
      last[base::Join(dest, e.name)] = &e;
    }
    for (const auto& [path, e] : last) {
      struct stat sb;
      FUZZ_CHECK(::lstat(path.c_str(), &sb) == 0, "an entry of the archive is missing");
      if (isDir(*e)) {
        FUZZ_CHECK(S_ISDIR(sb.st_mode), "a directory entry did not become a directory");
      } else {
        FUZZ_CHECK(S_ISREG(sb.st_mode), "a file entry did not become a file");
        if (e->kept) FUZZ_CHECK(readFile(path) == e->data, "an unpacked file differs from its entry's data");
      }
    }
  }
  scratch->clear();
  return 0;
}
