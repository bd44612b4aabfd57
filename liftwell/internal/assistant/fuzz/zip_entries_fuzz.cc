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
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>


#include "base/paths.h"
#include "fuzz/check.h"
#include "fuzz/input.h"
#include "fuzz/zip_reference.h"
#include "liftwell/internal/assistant/zip.h"

namespace fs = std::filesystem;

namespace {

std::string scratch;

bool inside(const std::string& path, const std::string& root) {
  return path == root || path.starts_with(root + "/");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/zip_entries_fuzz.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  scratch = tmpl;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = "/install/versions/.tmp-liftwell-1";
  const auto names = fuzz::readZipEntries(data, size);
  for (const auto& e : names) {
    if (assistant::isLocalEntryName(e.name)) {
      FUZZ_CHECK(inside(base::Join(root, e.name), root), "an accepted entry name leaves the destination");
    }
  }

  const std::string archive = scratch + "/package.zip";
  const std::string box = scratch + "/box";
  const std::string dest = box + "/dest";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(dest);
  auto st = assistant::ExtractPackage(archive, dest);

  // Nothing but the destination in the box, nothing but the archive and the box in the scratch dir.
  for (const auto& e : fs::directory_iterator(box)) FUZZ_CHECK(e.path() == dest, "extraction wrote beside the destination");
  for (const auto& e : fs::directory_iterator(scratch)) {
    FUZZ_CHECK(e.path() == archive || e.path() == box, "extraction wrote outside its box");
  }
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
      FUZZ_CHECK(assistant::isLocalEntryName(name), "extraction accepted a name the entry check refuses");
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
  std::error_code ec;
  fs::remove_all(box, ec);
  return 0;
}
