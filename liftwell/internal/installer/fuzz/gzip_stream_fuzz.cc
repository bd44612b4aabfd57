// Streaming gzip decompression with ISA-L, against zlib on the same bytes.
//
// Properties: the verdict (whole members, trailing garbage, or a failure) is zlib's, read by the same
// rules for what follows a member; when the members are whole, the output is zlib's byte for byte;
// the input's split into chunks (the first byte picks the chunk size) changes neither.
#include <cstdint>
#include <span>
#include <string>
#include <zlib.h>

#include "fuzz/check.h"
#include "liftwell/internal/installer/gzip_stream.h"

namespace {

enum class Outcome { kOk, kGarbage, kFailed };

// zlib, one member after another.
Outcome zlibInflate(const uint8_t* data, size_t size, std::string& out) {
  size_t pos = 0;
  while (true) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Outcome::kFailed;
    zs.next_in = const_cast<uint8_t*>(data + pos);
    zs.avail_in = static_cast<uInt>(size - pos);
    int rc = Z_OK;
    unsigned char buf[16384];
    while (rc == Z_OK) {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
      if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) rc = Z_BUF_ERROR;  // needs more input
    }
    const size_t used = size - pos - zs.avail_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return Outcome::kFailed;
    pos += used;
    if (pos == size) return Outcome::kOk;
    if (data[pos] == 0x1f) {
      if (pos + 1 < size && data[pos + 1] == 0x8b) continue;
      return Outcome::kGarbage;
    }
    if (data[pos] != 0) return Outcome::kGarbage;
    for (size_t i = pos; i < size; ++i) {
      if (data[i] != 0) return Outcome::kGarbage;
    }
    return Outcome::kOk;
  }
}

Outcome isalInflate(const uint8_t* data, size_t size, size_t chunk, std::string& out) {
  installer::GzipStream gz;
  auto sink = [&out](std::string_view s) {
    out.append(s);
    return true;
  };
  for (size_t pos = 0; pos < size; pos += chunk) {
    if (!gz.Feed(std::span<const uint8_t>(data + pos, std::min(chunk, size - pos)), sink)) break;
  }
  switch (gz.Finish()) {
    case installer::GzipVerdict::kOk:
      return Outcome::kOk;
    case installer::GzipVerdict::kTrailingGarbage:
      return Outcome::kGarbage;
    default:
      return Outcome::kFailed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64 * (data[0] >= 128 ? 1024 : 1);
  data++;
  size--;
  std::string want, whole, split;
  const Outcome expected = zlibInflate(data, size, want);
  const Outcome one = isalInflate(data, size, size == 0 ? 1 : size, whole);
  const Outcome chunked = isalInflate(data, size, chunk, split);
  FUZZ_CHECK(one == expected, "ISA-L and zlib disagree on the verdict");
  FUZZ_CHECK(chunked == expected, "the verdict depends on how the input is split");
  if (expected == Outcome::kFailed) return 0;
  FUZZ_CHECK(whole == want, "ISA-L and zlib decompress differently");
  FUZZ_CHECK(split == want, "the output depends on how the input is split");
  return 0;
}
