// libzip's own reading of a zip archive held in memory: the reference that the extracting code's
// results are compared with. Header-only, for targets that link libzip.
//
//   for (const fuzz::ZipEntry& e : fuzz::readZipEntries(data, size)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zip.h>

namespace fuzz {

struct ZipEntry {
  std::string name;       // raw, as the central directory records it
  zip_uint8_t opsys = 0;  // the system that made the entry, with its external attributes
  zip_uint32_t attr = 0;
  bool readable = false;  // libzip read the whole data without error
  bool kept = true;       // the whole data is in `data` (false for entries above the limit)
  std::string data;
};

/// The entries in central-directory order; empty when libzip cannot open the archive. Data beyond
/// `keep_limit` bytes is read (so that `readable` covers all of it) but not kept.
inline std::vector<ZipEntry> readZipEntries(const uint8_t* data, size_t size, size_t keep_limit = 16u << 20) {
  std::vector<ZipEntry> entries;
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
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    ZipEntry e{.name = name ? name : ""};
    zip_file_get_external_attributes(za, index, 0, &e.opsys, &e.attr);
    if (zip_file_t* f = zip_fopen_index(za, index, 0)) {
      char buf[16384];
      zip_int64_t got;
      while ((got = zip_fread(f, buf, sizeof buf)) > 0) {
        if (e.data.size() < keep_limit) e.data.append(buf, static_cast<size_t>(got));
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

}  // namespace fuzz
