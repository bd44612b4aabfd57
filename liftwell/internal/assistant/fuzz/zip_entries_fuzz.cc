// Assistant package zips: the entry checks and the extraction, on arbitrary archives.
//
// Input: a zip archive. Its entry names are read through libzip from memory; the archive is also
// extracted for real into a fresh directory with an untouched sibling beside it.
// Properties: a name the entry check accepts joins to a path inside the destination; extraction never
// creates anything outside the destination, whether it succeeds or not; after a successful extraction
// the tree holds no symbolic link, directories have mode 0755 and files 0755 or 0644, every entry
// the archive names is there, and every file holds exactly the data libzip reads for its entry (which
// it read without error).
#include <sys/stat.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/paths.h"
#include "fuzz/check.h"
#include "fuzz/input.h"
#include "fuzz/scratch_box.h"
#include "fuzz/zip_reference.h"
#include "liftwell/internal/assistant/zip.h"
#include "liftwell/internal/zipdata/entry_path.h"

namespace fs = std::filesystem;

namespace {

fuzz::ScratchBox* scratch = nullptr;

bool inside(const std::string& path, const std::string& root) {
  return path == root || path.starts_with(root + "/");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = new fuzz::ScratchBox("zip_entries", "package.zip", "dest");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = "/install/versions/.tmp-liftwell-1";
  const auto names = fuzz::readZipEntries(data, size);
  for (const auto& e : names) {
    if (auto path = zipdata::EntryPath(root, e.name, zipdata::RootedNames::kRefused)) {
      FUZZ_CHECK(zipdata::IsLocalName(e.name), "an entry path was given for a name the package rule refuses");
      FUZZ_CHECK(inside(*path, root), "an accepted entry name leaves the destination");
    }
  }

  const std::string& dest = scratch->dest();
  scratch->prepare(data, size);
  auto st = assistant::ExtractPackage(scratch->archive(), dest);
  scratch->checkNothingBeside();
  if (st) {
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      struct stat sb;
      FUZZ_CHECK(::lstat(e.path().c_str(), &sb) == 0, "an extracted path vanished");
      FUZZ_CHECK(!S_ISLNK(sb.st_mode), "extraction left a symbolic link");
      mode_t perm = sb.st_mode & 07777;
      if (S_ISDIR(sb.st_mode)) {
        FUZZ_CHECK(perm == 0755, "an extracted directory's mode is not 0755");
      } else {
        FUZZ_CHECK(S_ISREG(sb.st_mode), "extraction made something that is not a file or directory");
        FUZZ_CHECK(perm == 0755 || perm == 0644, "an extracted file's mode is not 0755 or 0644");
      }
    }
    for (const auto& [name, opsys, attr, readable, kept, content] : names) {
      FUZZ_CHECK(zipdata::IsLocalName(name), "extraction accepted a name the entry check refuses");
      const std::string path = base::Join(dest, name);
      struct stat sb;
      FUZZ_CHECK(::lstat(path.c_str(), &sb) == 0, "an entry of the archive is missing");
      if (S_ISREG(sb.st_mode)) {
        FUZZ_CHECK(readable, "extraction accepted an entry whose data libzip cannot read");
        std::ifstream in(path, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        FUZZ_CHECK(!kept || written == content, "an extracted file differs from its entry's data");
      }
    }
  }
  scratch->clear();
  return 0;
}
