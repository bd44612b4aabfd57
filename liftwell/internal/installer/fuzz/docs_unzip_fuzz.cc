// Documentation bundles: the unpacking of arbitrary zip archives.
//
// Input: a zip archive, written to a file and unpacked for real into a fresh directory with an
// untouched sibling beside it; libzip also reads every entry from memory, as the reference.
// Properties: unpacking never creates anything outside the destination, whether it succeeds or not;
// after a successful unpacking the tree holds no symbolic link and no set-id or sticky bit, every
// entry the archive names is there with the kind it names, every entry's data was readable by libzip
// without error, and every file holds exactly the data of the last entry of its name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <zip.h>

#include "base/paths.h"
#include "fuzz/check.h"
#include "fuzz/input.h"
#include "liftwell/internal/installer/docs.h"

namespace fs = std::filesystem;

namespace {

std::string scratch;

// Entries larger than this are not kept in memory; their data is then not compared.
constexpr size_t kKeepLimit = 16u << 20;

struct Entry {
  std::string name;
  bool dir = false;        // named with a trailing "/", or recorded as a directory by its system
  bool readable = false;   // libzip read the whole data without error
  bool kept = true;        // the whole data is in `data`
  std::string data;
};

bool isDirEntry(zip_t* za, zip_uint64_t index, const std::string& name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) return S_ISDIR(attr >> 16);
  if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) return (attr & 0x10) != 0;
  return false;
}

// The entries in central-directory order, read by libzip from memory; empty when it cannot open
// the archive.
std::vector<Entry> readEntries(const uint8_t* data, size_t size) {
  std::vector<Entry> entries;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &err);
  if (src == nullptr) return entries;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    zip_error_fini(&err);
    return entries;
  }
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    Entry e{.name = name ? name : ""};
    e.dir = isDirEntry(za, index, e.name);
    if (zip_file_t* f = zip_fopen_index(za, index, 0)) {
      char buf[16384];
      zip_int64_t got;
      while ((got = zip_fread(f, buf, sizeof buf)) > 0) {
        if (e.data.size() < kKeepLimit) e.data.append(buf, static_cast<size_t>(got));
        else e.kept = false;
      }
      e.readable = got == 0;
      zip_fclose(f);
    }
    entries.push_back(std::move(e));
  }
  zip_discard(za);
  zip_error_fini(&err);
  return entries;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/docs_unzip_fuzz.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  scratch = tmpl;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive = scratch + "/docs.zip";
  const std::string box = scratch + "/box";
  const std::string dest = box + "/docs";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(dest);
  const auto st = installer::extractZip(archive, dest);

  for (const auto& e : fs::directory_iterator(box)) FUZZ_CHECK(e.path() == dest, "unpacking wrote beside the destination");
  for (const auto& e : fs::directory_iterator(scratch)) {
    FUZZ_CHECK(e.path() == archive || e.path() == box, "unpacking wrote outside its box");
  }
  if (st) {
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      struct stat sb;
      FUZZ_CHECK(::lstat(e.path().c_str(), &sb) == 0, "an unpacked path vanished");
      FUZZ_CHECK(S_ISDIR(sb.st_mode) || S_ISREG(sb.st_mode), "unpacking made something that is not a file or directory");
      FUZZ_CHECK((sb.st_mode & 07000) == 0, "unpacking set a set-id or sticky bit");
    }
    // What each path must hold: the last entry of that path decides, as later entries replace files.
    const std::vector<Entry> entries = readEntries(data, size);
    std::map<std::string, const Entry*> last;
    for (const Entry& e : entries) {
      FUZZ_CHECK(e.dir || e.readable, "unpacking accepted an entry whose data libzip cannot read");
      last[base::Join(dest, e.name)] = &e;
    }
    for (const auto& [path, e] : last) {
      struct stat sb;
      FUZZ_CHECK(::lstat(path.c_str(), &sb) == 0, "an entry of the archive is missing");
      if (e->dir) {
        FUZZ_CHECK(S_ISDIR(sb.st_mode), "a directory entry did not become a directory");
      } else {
        FUZZ_CHECK(S_ISREG(sb.st_mode), "a file entry did not become a file");
        if (e->kept) FUZZ_CHECK(readFile(path) == e->data, "an unpacked file differs from its entry's data");
      }
    }
  }
  std::error_code ec;
  fs::remove_all(box, ec);
  return 0;
}
