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

#include <zip.h>

#include "base/paths.h"
#include "fuzz/check.h"
#include "fuzz/input.h"
#include "liftwell/internal/assistant/zip.h"

namespace fs = std::filesystem;

namespace {

std::string scratch;

struct Entry {
  std::string name;
  bool readable = false;  // libzip read the whole data without error
  std::string data;
};

// The raw entry names and their data, read by libzip from memory; empty when it cannot open the archive.
std::vector<Entry> readEntries(const uint8_t* data, size_t size) {
  std::vector<Entry> names;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &err);
  if (src == nullptr) return names;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    zip_error_fini(&err);
    return names;
  }
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    Entry e{.name = name ? name : ""};
    if (zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
      char buf[4096];
      zip_int64_t got;
      while ((got = zip_fread(f, buf, sizeof buf)) > 0 && e.data.size() < (16u << 20)) {
        e.data.append(buf, static_cast<size_t>(got));
      }
      e.readable = got == 0;
      zip_fclose(f);
    }
    names.push_back(std::move(e));
  }
  zip_discard(za);
  zip_error_fini(&err);
  return names;
}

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
  auto names = readEntries(data, size);
  for (const auto& [name, readable, content] : names) {
    if (assistant::isLocalEntryName(name)) {
      FUZZ_CHECK(inside(base::Join(root, name), root), "an accepted entry name leaves the destination");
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
    for (const auto& [name, readable, content] : names) {
      FUZZ_CHECK(assistant::isLocalEntryName(name), "extraction accepted a name the entry check refuses");
      const std::string path = base::Join(dest, name);
      struct stat sb;
      FUZZ_CHECK(::lstat(path.c_str(), &sb) == 0, "an entry of the archive is missing");
      if (S_ISREG(sb.st_mode)) {
        FUZZ_CHECK(readable, "extraction accepted an entry whose data libzip cannot read");
        std::ifstream in(path, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        FUZZ_CHECK(written == content, "an extracted file differs from its entry's data");
      }
    }
  }
  std::error_code ec;
  fs::remove_all(box, ec);
  return 0;
}
