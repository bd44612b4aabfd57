// Zip entries inflated with ISA-L, against libzip's own reading of the same archive.
//
// Input: a zip archive, opened by libzip from memory.
// Properties: for every entry, when InflateEntry takes it, libzip reads the entry without error and
// the data delivered is libzip's byte for byte; what it leaves to libzip never reaches a sink that
// failed, and a failing sink's error comes back unchanged.
#include <cstdint>
#include <string>
#include <zip.h>

#include "fuzz/check.h"
#include "liftwell/internal/zipdata/inflate_entry.h"

namespace {

struct Archive {
  Archive(const uint8_t* data, size_t size) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(data, size, 0, &err);
    if (src == nullptr) return;
    za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (za == nullptr) zip_source_free(src);
    zip_error_fini(&err);
  }
  ~Archive() {
    if (za != nullptr) zip_discard(za);
  }
  zip_t* za = nullptr;
};

// libzip's reading of the entry: its data, or false when it fails.
bool libzipReads(zip_t* za, zip_uint64_t index, std::string& out) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (f == nullptr) return false;
  char buf[16384];
  zip_int64_t n;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  zip_fclose(f);
  return n == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Archive a(data, size);
  if (a.za == nullptr) return 0;
  const zip_int64_t n = zip_get_num_entries(a.za, 0);
  for (zip_int64_t i = 0; i < n && i < 64; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::string fast;
    auto taken = zipdata::InflateEntry(a.za, index, [&fast](std::string_view d) -> errors::Status {
      fast.append(d);
      if (fast.size() > (64u << 20)) return errors::Failf("too much");
      return errors::Ok();
    });
    if (!taken) {
      FUZZ_CHECK(taken.error().message() == "too much", "an error that is not the sink's came back");
      continue;
    }
    if (!*taken) continue;
    std::string slow;
    FUZZ_CHECK(libzipReads(a.za, index, slow), "an entry libzip cannot read was taken");
    FUZZ_CHECK(fast == slow, "the inflated data differs from libzip's");
  }
  return 0;
}
