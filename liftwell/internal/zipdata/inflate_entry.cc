/*
 * Inflates one raw deflate stream piece by piece, passing each piece to the sink before the whole
 * is verified. The size and checksum are compared only after the last piece, so a false result can
 * follow any amount of delivered output. Every doubt about the archive ends in false; an error
 * comes only from the sink.
 */
#include "liftwell/internal/zipdata/inflate_entry.h"

#include <cstdint>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <vector>

namespace zipdata {
namespace {

constexpr std::size_t kInSize = 64 * 1024;
constexpr std::size_t kOutSize = 128 * 1024;

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The decompressor and its buffers, kept by each thread for the next entry.
struct Inflater {
  inflate_state state{};
  std::vector<uint8_t> in = std::vector<uint8_t>(kInSize);
  std::vector<uint8_t> out = std::vector<uint8_t>(kOutSize);
};

}  // namespace

errors::Result<bool> InflateEntry(zip_t* za, zip_uint64_t index, const Sink& sink) {
  zip_stat_t st;
  zip_stat_init(&st);
  // libzip marks in st.valid which fields it filled in; without all of these the checks below
  // would compare unset values.
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if (zip_stat_index(za, index, 0, &st) != 0 || (st.valid & kNeeded) != kNeeded) return false;
  if (st.comp_method != ZIP_CM_DEFLATE || st.encryption_method != ZIP_EM_NONE) return false;
  std::unique_ptr<zip_file_t, FileCloser> raw(zip_fopen_index(za, index, ZIP_FL_COMPRESSED));
  if (!raw) return false;

  static thread_local std::unique_ptr<Inflater> cached;
  if (!cached) cached = std::make_unique<Inflater>();
  Inflater& z = *cached;
  inflate_state& s = z.state;
  // The state is reused, so this clears what the thread's previous entry left, even one abandoned
  // halfway.
  isal_inflate_init(&s);
  s.crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate data; the CRC-32 of the output is kept in s.crc
  uint64_t out_total = 0;
  bool input_ended = false;
  while (true) {
    if (s.avail_in == 0 && !input_ended) {
      const zip_int64_t n = zip_fread(raw.get(), z.in.data(), z.in.size());
      if (n < 0) return false;
      input_ended = n == 0;
      s.next_in = z.in.data();
      s.avail_in = static_cast<uint32_t>(n);
    }
    s.next_out = z.out.data();
    s.avail_out = static_cast<uint32_t>(z.out.size());
    const int rc = isal_inflate(&s);
    if (rc != ISAL_DECOMP_OK && rc != ISAL_END_INPUT && rc != ISAL_OUT_OVERFLOW) return false;
    const std::size_t produced = z.out.size() - s.avail_out;
    out_total += produced;
    // Checked before the sink is called, so the sink never gets more than the recorded size.
    if (out_total > st.size) return false;
    if (produced > 0) {
      RETURN_IF_ERROR(sink(std::string_view(reinterpret_cast<const char*>(z.out.data()), produced)));
    }
    if (s.block_state == ISAL_BLOCK_FINISH) break;
    // With no input left and nothing produced, another round would change nothing and the loop
    // would never end.
    if (input_ended && s.avail_in == 0 && produced == 0) return false;  // the data ends early
  }
  // Nothing may follow the deflate data within the entry.
  if (s.avail_in != 0) return false;
  uint8_t extra = 0;
  // When the stream ends exactly at the end of a buffer, the end of the entry has not been seen
  // yet; one more read must give 0, and a read error (-1) is refused too.
  if (!input_ended && zip_fread(raw.get(), &extra, 1) != 0) return false;
  return out_total == st.size && s.crc == st.crc;
}

}  // namespace zipdata
