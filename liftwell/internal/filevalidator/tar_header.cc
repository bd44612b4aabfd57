#include "liftwell/internal/filevalidator/tar_header.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace filevalidator {
namespace {

constexpr std::size_t kBlockSize = 512;
// Extended headers larger than this are refused rather than buffered: real ones are a few hundred
// bytes, and a hostile archive must not make us allocate without bound.
constexpr std::int64_t kMaxSpecialFileSize = 1 << 20;

using Block = std::array<unsigned char, kBlockSize>;

enum class Format { kUnknown, kV7, kUstar, kGnu, kStar };

struct Field {
  std::size_t off;
  std::size_t len;
};
// Offsets of the header fields that the check parses.
constexpr Field kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChksum{148, 8};
constexpr std::size_t kTypeflag = 156;
constexpr Field kMagic{257, 6}, kVersion{263, 2}, kDevMajor{329, 8}, kDevMinor{337, 8};
constexpr Field kGnuAtime{345, 12}, kGnuCtime{357, 12}, kGnuRealSize{483, 12};
constexpr std::size_t kGnuSparseOff = 386, kGnuIsExtended = 482;
constexpr Field kStarAtime{476, 12}, kStarCtime{488, 12}, kStarTrailer{508, 4};
constexpr std::size_t kSparseEntrySize = 24;  // offset (12) + length (12)

std::string_view FieldView(const Block& b, Field f) {
  return {reinterpret_cast<const char*>(b.data()) + f.off, f.len};
}

bool AllZero(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
}

// Numeric fields: octal text padded with spaces or NULs, or base-256 when the top bit of the first
// byte is set (GNU's form for values that do not fit the octal field).
class NumericParser {
 public:
  std::int64_t Parse(std::string_view b) {
    if (!b.empty() && (static_cast<unsigned char>(b[0]) & 0x80) != 0) return ParseBase256(b);
    return ParseOctal(b);
  }

  std::int64_t ParseOctal(std::string_view b) {
    while (!b.empty() && (b.front() == ' ' || b.front() == '\0')) b.remove_prefix(1);
    while (!b.empty() && (b.back() == ' ' || b.back() == '\0')) b.remove_suffix(1);
    if (b.empty()) return 0;
    if (auto nul = b.find('\0'); nul != std::string_view::npos) b = b.substr(0, nul);
    if (b.empty()) {
      failed = true;
      return 0;
    }
    std::uint64_t x = 0;
    for (char c : b) {
      if (c < '0' || c > '7' || (x >> 61) != 0) {
        failed = true;
        return 0;
      }
      x = x << 3 | static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<std::int64_t>(x);
  }

  bool failed = false;

 private:
  std::int64_t ParseBase256(std::string_view b) {
    // A set second bit marks a negative number in two's complement; inverting the bytes turns it
    // into the positive value -x-1.
    const unsigned char inv = (static_cast<unsigned char>(b[0]) & 0x40) != 0 ? 0xff : 0x00;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(b[i]) ^ inv;
      if (i == 0) c &= 0x7f;
      if ((x >> 56) != 0) {
        failed = true;
        return 0;
      }
      x = x << 8 | c;
    }
    if ((x >> 63) != 0) {
      failed = true;
      return 0;
    }
    return inv == 0xff ? ~static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
  }
};

Format GetFormat(const Block& b) {
  NumericParser p;
  const std::int64_t stored = p.ParseOctal(FieldView(b, kChksum));
  // The checksum treats its own field as spaces; old writers summed signed bytes.
  std::int64_t unsigned_sum = 0, signed_sum = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const bool in_chksum = i >= kChksum.off && i < kChksum.off + kChksum.len;
    const unsigned char c = in_chksum ? ' ' : b[i];
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  if (p.failed || (stored != unsigned_sum && stored != signed_sum)) return Format::kUnknown;
  const std::string_view magic = FieldView(b, kMagic);
  if (magic == std::string_view("ustar\0", 6)) {
    return FieldView(b, kStarTrailer) == std::string_view("tar\0", 4) ? Format::kStar
                                                                        : Format::kUstar;
  }
  if (magic == "ustar " && FieldView(b, kVersion) == std::string_view(" \0", 2)) return Format::kGnu;
  return Format::kV7;
}

errors::Status ParseHeaderFields(const Block& b, Format format) {
  NumericParser p;
  for (Field f : {kMode, kUid, kGid, kSize, kMtime}) p.Parse(FieldView(b, f));
  if (format != Format::kV7) {
    p.Parse(FieldView(b, kDevMajor));
    p.Parse(FieldView(b, kDevMinor));
  }
  if (format == Format::kStar) {
    p.Parse(FieldView(b, kStarAtime));
    p.Parse(FieldView(b, kStarCtime));
  }
  // GNU access and change times are not checked: some old writers stored a ustar prefix there, and
  // such archives unpack fine.
  if (p.failed) return errors::Fail(ErrTarHeader());
  return errors::Ok();
}

class Reader {
 public:
  explicit Reader(const TarReadFn& read) : read_(read) {}

  // Reads a whole block; std::nullopt at a clean end of the data (no byte at all).
  errors::Result<std::optional<Block>> ReadBlock() {
    Block b;
    std::size_t n = TRY(read_(reinterpret_cast<char*>(b.data()), kBlockSize));
    if (n == 0) return std::nullopt;
    if (n < kBlockSize) return errors::Fail(ErrTarUnexpectedEOF());
    return b;
  }

  errors::Result<Block> MustReadBlock() {
    std::optional<Block> b = TRY(ReadBlock());
    if (!b) return errors::Fail(ErrTarUnexpectedEOF());
    return *b;
  }

  // The data of an extended header: `size` bytes followed by padding to the block size.
  errors::Result<std::string> ReadSpecial(std::int64_t size) {
    if (size > kMaxSpecialFileSize) return errors::Fail(ErrTarFieldTooLong());
    const std::size_t padded = (static_cast<std::size_t>(size) + kBlockSize - 1) / kBlockSize * kBlockSize;
    // An empty extended header has no data blocks: the stream is not asked for anything.
    if (padded == 0) return std::string();
    std::string data(padded, '\0');
    std::size_t n = TRY(read_(data.data(), padded));
    if (n < padded) return errors::Fail(ErrTarUnexpectedEOF());
    data.resize(static_cast<std::size_t>(size));
    return data;
  }

 private:
  const TarReadFn& read_;
};

bool ParseDecimal(std::string_view s, std::int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t x = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (x > (limit - d) / 10) return false;
    x = x * 10 + d;
  }
  *out = neg ? static_cast<std::int64_t>(0 - x) : static_cast<std::int64_t>(x);
  return true;
}

// A pax time: decimal seconds with an optional fraction.
bool ValidPaxTime(std::string_view v) {
  std::string_view secs = v, frac;
  if (auto dot = v.find('.'); dot != std::string_view::npos) {
    secs = v.substr(0, dot);
    frac = v.substr(dot + 1);
  }
  std::int64_t ignored;
  if (!ParseDecimal(secs, &ignored)) return false;
  return std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Records of a pax extended header: "<length> <key>=<value>\n", the length counting the whole record.
errors::Status CheckPaxRecords(std::string_view data) {
  while (!data.empty()) {
    const std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return errors::Fail(ErrTarHeader());
    std::int64_t len;
    if (!ParseDecimal(data.substr(0, sp), &len) || len < 5 ||
        len > static_cast<std::int64_t>(data.size()) || len <= static_cast<std::int64_t>(sp + 1)) {
      return errors::Fail(ErrTarHeader());
    }
    const std::string_view record = data.substr(sp + 1, static_cast<std::size_t>(len) - sp - 1);
    data.remove_prefix(static_cast<std::size_t>(len));
    if (record.back() != '\n') return errors::Fail(ErrTarHeader());
    const std::string_view kv = record.substr(0, record.size() - 1);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) return errors::Fail(ErrTarHeader());
    const std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    const bool names_text = key == "path" || key == "linkpath" || key == "uname" || key == "gname";
    if ((names_text ? value : key).find('\0') != std::string_view::npos) {
      return errors::Fail(ErrTarHeader());
    }
    std::int64_t ignored;
    if ((key == "size" || key == "uid" || key == "gid") && !ParseDecimal(value, &ignored)) {
      return errors::Fail(ErrTarHeader());
    }
    if ((key == "mtime" || key == "atime" || key == "ctime") && !ValidPaxTime(value)) {
      return errors::Fail(ErrTarHeader());
    }
  }
  return errors::Ok();
}

// An old-style GNU sparse file lists its data fragments in the header and, when more are needed, in
// extension blocks that follow it; they belong to the header, so they are read and checked too.
errors::Status CheckOldGnuSparse(Reader& reader, const Block& header) {
  NumericParser p;
  const std::int64_t real_size = p.Parse(FieldView(header, kGnuRealSize));
  if (p.failed || real_size < 0) return errors::Fail(ErrTarHeader());
  Block b = header;
  std::size_t off = kGnuSparseOff, entries = 4, ext_at = kGnuIsExtended;
  std::int64_t prev_end = 0;
  while (true) {
    for (std::size_t i = 0; i < entries; ++i) {
      const std::size_t at = off + i * kSparseEntrySize;
      if (b[at] == 0) break;
      const std::int64_t offset = p.Parse(FieldView(b, {at, 12}));
      const std::int64_t length = p.Parse(FieldView(b, {at + 12, 12}));
      if (p.failed || offset < 0 || length < 0 ||
          offset > std::numeric_limits<std::int64_t>::max() - length || offset + length > real_size ||
          prev_end > offset) {
        return errors::Fail(ErrTarHeader());
      }
      prev_end = offset + length;
    }
    if (b[ext_at] == 0) return errors::Ok();
    b = TRY(reader.MustReadBlock());
    off = 0;
    entries = 21;
    ext_at = 504;
  }
}

}  // namespace

const errors::Error& ErrTarHeader() {
  static const errors::Error e = errors::New("invalid tar header");
  return e;
}
const errors::Error& ErrTarUnexpectedEOF() {
  static const errors::Error e = errors::New("unexpected EOF");
  return e;
}
const errors::Error& ErrTarFieldTooLong() {
  static const errors::Error e = errors::New("tar header field too long");
  return e;
}

errors::Result<FirstTarHeader> CheckFirstTarHeader(const TarReadFn& read) {
  Reader reader(read);
  while (true) {
    std::optional<Block> got = TRY(reader.ReadBlock());
    if (!got) return FirstTarHeader::kEmpty;
    Block b = *got;
    if (AllZero(b)) {
      // Two zero blocks end an archive; one zero block at the very end of the data counts as the
      // end too, but a zero block followed by anything else is damage.
      std::optional<Block> next = TRY(reader.ReadBlock());
      if (!next || AllZero(*next)) return FirstTarHeader::kEmpty;
      return errors::Fail(ErrTarHeader());
    }
    const Format format = GetFormat(b);
    if (format == Format::kUnknown) return errors::Fail(ErrTarHeader());
    RETURN_IF_ERROR(ParseHeaderFields(b, format));
    NumericParser p;
    const std::int64_t size = p.Parse(FieldView(b, kSize));
    if (size < 0) return errors::Fail(ErrTarHeader());
    switch (b[kTypeflag]) {
      case 'x':
      case 'g': {
        std::string data = TRY(reader.ReadSpecial(size));
        RETURN_IF_ERROR(CheckPaxRecords(data));
        // A global header is an entry of its own for a tar reader.
        if (b[kTypeflag] == 'g') return FirstTarHeader::kFound;
        continue;
      }
      case 'L':
      case 'K':
        TRY(reader.ReadSpecial(size));
        continue;
      case 'S':
        // Only the GNU format has this sparse layout; others that use the type flag lay it out
        // differently, and a plain ustar header has no sparse map at all.
        if (format != Format::kGnu) return errors::Fail(ErrTarHeader());
        RETURN_IF_ERROR(CheckOldGnuSparse(reader, b));
        return FirstTarHeader::kFound;
      default:
        return FirstTarHeader::kFound;
    }
  }
}

}  // namespace filevalidator
