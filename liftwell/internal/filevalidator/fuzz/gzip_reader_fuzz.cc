// The zlib gzip reader of the archive checks, on arbitrary bytes.
//
// Input: the first byte picks how many bytes the source hands over per call and how many the reader
// is asked for; the rest is the compressed stream.
// Properties: neither the source's pieces nor the size of the asks change the header verdict, the
// bytes read or the error; a stream the reader reads to its end without error is whole gzip by the
// extraction's reader too (installer::GzipStream, ISA-L), which gives the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "fuzz/check.h"
#include "liftwell/internal/filevalidator/gzip_reader.h"
#include "liftwell/internal/installer/gzip_stream.h"

namespace {

// Compressed data can expand a thousandfold; what is compared stops here.
constexpr size_t kOutputLimit = 4 << 20;

struct Reading {
  std::string outcome;  // "ok", or the first error's text (of the header, or of the data)
  std::string out;
  bool whole = false;  // read to the end without error, within the limit
};

Reading readAll(const uint8_t* data, size_t size, size_t piece, size_t ask) {
  size_t pos = 0;
  filevalidator::GzipReader gz([&](uint8_t* buf, size_t n) -> errors::Result<size_t> {
    const size_t k = std::min({n, piece, size - pos});
    std::memcpy(buf, data + pos, k);
    pos += k;
    return k;
  });
  Reading r;
  if (auto st = gz.Start(); !st) {
    r.outcome = "header: " + st.error().message();
    return r;
  }
  std::string buf(ask, '\0');
  while (r.out.size() < kOutputLimit) {
    auto n = gz.Read(buf.data(), buf.size());
    if (!n) {
      r.outcome = n.error().message();
      return r;
    }
    r.out.append(buf.data(), *n);
    if (*n < ask) {
      r.outcome = "ok";
      r.whole = r.out.size() < kOutputLimit;  // a last read past the limit: as if the limit stopped it
      r.out.resize(std::min(r.out.size(), kOutputLimit));
      return r;
    }
  }
  r.out.resize(kOutputLimit);
  r.outcome = "ok";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64 * (data[0] >= 128 ? 1024 : 1);
  const size_t ask = 1 + (data[0] * 37) % 700;
  data++;
  size--;
  const Reading big = readAll(data, size, size + 1, 65536);
  const Reading cut = readAll(data, size, piece, ask);
  const size_t common = std::min(big.out.size(), cut.out.size());
  FUZZ_CHECK(big.outcome == cut.outcome || big.out.size() >= kOutputLimit || cut.out.size() >= kOutputLimit,
             "the verdict depends on how the input is cut or asked for");
  FUZZ_CHECK(big.out.compare(0, common, cut.out, 0, common) == 0, "the bytes depend on how the input is cut");
  if (!big.whole) return 0;
  FUZZ_CHECK(cut.whole && cut.out == big.out, "a whole stream reads differently when cut");

  installer::GzipStream stream;
  std::string isal;
  stream.Feed(std::span<const uint8_t>(data, size), [&isal](std::string_view s) {
    isal.append(s);
    return true;
  });
  FUZZ_CHECK(stream.Finish() == installer::GzipVerdict::kOk, "a stream zlib reads whole is not whole for ISA-L");
  FUZZ_CHECK(isal == big.out, "zlib and ISA-L read different bytes");
  return 0;
}
