/*
 * Builds tar streams in memory and compares the outcome of CheckFirstTarHeader with an expected
 * word or error text. Header makes a block with a matching checksum, so a case fails for the field
 * it damages and not for the sum. Octal, Padded and PaxRecord shape the extended headers placed
 * before it. Check feeds the finished string through a read callback, and Verdict flattens the
 * result to a string, so that one table can hold successes and errors alike.
 */
#include "liftwell/internal/filevalidator/tar_header.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include "errors/matchers.h"

namespace filevalidator {
namespace {

// A ustar header block with a valid checksum; `tweak` may change fields before the checksum is set.
std::string Header(char type, std::string size_field = "00000000000",
                   const std::function<void(std::string&)>& tweak = {}) {
  // Starting from NULs ends each shorter text field and leaves unset numeric fields to parse as 0.
  std::string b(512, '\0');
  auto put = [&b](std::size_t off, std::string_view v) { std::memcpy(b.data() + off, v.data(), v.size()); };
  put(0, "root/file");
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, size_field);
  put(136, "00000000000");
  b[156] = type;
  // The literal is split so that the digits do not join the \0 escape, and the length is explicit
  // because of the NUL inside.
  put(257, std::string_view("ustar\0" "00", 8));
  if (tweak) tweak(b);
  unsigned sum = 0;
  // The checksum field counts as eight spaces. The sum stays below 512 * 255 = 130560, which fits
  // the six octal digits written next.
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  std::memcpy(b.data() + 148, chk, 7);
  b[155] = ' ';
  return b;
}

// Gives eleven digits, which with the NUL after them fill the 12-byte size field: 2 << 20 becomes
// 00010000000.
std::string Octal(std::size_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%011zo", n);
  return buf;
}

// Rounds up to whole 512-byte blocks: 264 bytes become 512, while 512 or 0 stay as they are.
std::string Padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// The search starts at the total for a one-digit length. For a kv of 7 bytes, 10 is tried first,
// but its two digits make the record 11 bytes long, and 11 then fits.
std::string PaxRecord(const std::string& kv) {
  // The length counts itself; find the fixed point.
  std::size_t len = kv.size() + 3;
  while (std::to_string(len).size() + 1 + kv.size() + 1 != len) ++len;
  return std::to_string(len) + " " + kv + "\n";
}

errors::Result<FirstTarHeader> Check(const std::string& stream) {
  std::size_t pos = 0;
  return CheckFirstTarHeader([&](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    // A short count comes back only at the end of the stream, as TarReadFn demands; the reader
    // takes a partial block for a truncated archive.
    const std::size_t take = std::min(n, stream.size() - pos);
    std::memcpy(buf, stream.data() + pos, take);
    pos += take;
    return take;
  });
}

std::string Verdict(const errors::Result<FirstTarHeader>& r) {
  if (!r) return r.error().message();
  return *r == FirstTarHeader::kFound ? "found" : "empty";
}

TEST(TarHeaderTest, Verdicts) {
  const std::string file = Header('0');
  std::string pax = PaxRecord("path=" + std::string(300, 'p')) + PaxRecord("mtime=1700000000.25");
  // 0x80 in the first byte selects base-256 and the last byte is the lowest, so the size is 1.
  std::string base256_size = Header('0', "", [](std::string& b) {
    b[124] = static_cast<char>(0x80);
    b[135] = 0x01;
  });
  // The second-highest bit marks a negative number: the inverted bytes give 0, and ~0 is -1.
  std::string negative_size = Header('0', "", [](std::string& b) { std::memset(b.data() + 124, 0xff, 12); });
  // The fragments must be ordered and end within the real size, octal 10000 or 4096. The header
  // holds 0 to 512 and the extension block 1024 to 1536.
  std::string sparse_ext = Header('S', "00000000000", [](std::string& b) {
    std::memcpy(b.data() + 257, "ustar  ", 8);         // GNU magic and version
    std::memcpy(b.data() + 483, "00000010000", 11);    // real size
    std::memcpy(b.data() + 386, "00000000000", 11);    // first fragment: offset 0
    std::memcpy(b.data() + 398, "00000001000", 11);    // length 512
    b[482] = 1;                                        // an extension block follows
  });
  std::string ext(512, '\0');
  std::memcpy(ext.data(), "00000002000", 11);
  std::memcpy(ext.data() + 12, "00000001000", 11);
  std::string overlapping_ext = ext;
  // Octal 100 is offset 64, before the end of the first fragment at 512.
  std::memcpy(overlapping_ext.data(), "00000000100", 11);

  struct Case {
    std::string name;
    std::string stream;
    std::string want;
  };
  // In the pax cases the size field is octal: 11 means 9 bytes, so "9 path=ab" is exactly one
  // record whose last byte is not a newline. The oversized case supplies no data, since the limit
  // is applied before anything is read.
  const std::vector<Case> cases = {
      {"no data", "", "empty"},
      {"end marker", std::string(1024, '\0'), "empty"},
      {"one zero block", std::string(512, '\0'), "empty"},
      {"zero block then half a block", std::string(512, '\0') + "abc", "unexpected EOF"},
      {"file", file, "found"},
      {"short header", file.substr(0, 300), "unexpected EOF"},
      {"base-256 size", base256_size, "found"},
      {"negative size", negative_size, "invalid tar header"},
      {"bad octal", Header('0', "0000000009x"), "invalid tar header"},
      {"pax then file", Header('x', Octal(pax.size())) + Padded(pax) + file, "found"},
      {"pax then nothing", Header('x', Octal(pax.size())) + Padded(pax), "empty"},
      {"pax record without newline", Header('x', "00000000011") + Padded("9 path=ab"), "invalid tar header"},
      {"pax record length too long", Header('x', "00000000012") + Padded("99 path=ab\n"), "invalid tar header"},
      {"pax bad uid", Header('x', "00000000012") + Padded(PaxRecord("uid=x1")), "invalid tar header"},
      {"pax cut short", Header('x', Octal(pax.size())) + pax.substr(0, 100), "unexpected EOF"},
      {"pax too large", Header('x', Octal(2 << 20)), "tar header field too long"},
      {"global pax header", Header('g', Octal(pax.size())) + Padded(pax), "found"},
      {"gnu long name then file", Header('L', "00000000410") + Padded(std::string(264, 'l')) + file, "found"},
      {"gnu long name then garbage", Header('L', "00000000010") + Padded("longname") + std::string(512, 'g'),
       "invalid tar header"},
      {"old gnu sparse with extension", sparse_ext + ext, "found"},
      {"old gnu sparse extension missing", sparse_ext, "unexpected EOF"},
      {"old gnu sparse overlapping", sparse_ext + overlapping_ext, "invalid tar header"},
      {"sparse type in ustar", Header('S'), "invalid tar header"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verdict(Check(c.stream)), c.want) << c.name;
  }
}

TEST(TarHeaderTest, ReadErrorsPassThrough) {
  const errors::Error boom = errors::New("corrupt deflate data");
  // The callback fails on its first call, so the error meets the checker before any header byte
  // does.
  auto r = CheckFirstTarHeader([&](char*, std::size_t) -> errors::Result<std::size_t> { return errors::Fail(boom); });
  ASSERT_FALSE(r);
  EXPECT_THAT(r, errors::testing::CauseIs(boom));
}

}  // namespace
}  // namespace filevalidator
