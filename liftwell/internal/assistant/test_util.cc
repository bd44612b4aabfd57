/*
 * Builds package trees and zip archives for tests and reads directories back for comparison.
 * WriteZip assembles an archive in memory, with headers and bodies in one string and directory
 * records in another, then joins them and hands the result to WriteFile. TreeSnapshot flattens a
 * tree into one string, so that equality of two strings shows that nothing changed. Most failures
 * throw through Die and end the calling test, while DirNames returns its error to the caller.
 */
#include "liftwell/internal/assistant/test_util.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include <zlib.h>

#include "base/files.h"
#include "base/paths.h"

namespace assistant::testing {
namespace {

void Die(const std::string& what) { throw std::runtime_error(what); }

// Zip fields are little-endian; writing byte by byte gives that order on any host: 0x0314 becomes
// 14 03.
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xffff));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

std::string Deflate(std::string_view in) {
  z_stream zs{};
  // Negative window bits give a raw deflate stream without the zlib header and trailer, which is
  // the form zip stores.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateInit2");
  // Room for the worst case, so a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) Die("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  if (!base::MkdirAll(base::DirName(path), 0755)) Die("mkdir " + path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("open " + path);
  base::UniqueFd f(fd);
  if (!base::WriteAll(fd, data, path)) Die("write " + path);
  // Set on the open file because the umask would cut down a mode given to open, and an existing
  // file would keep its old one.
  if (::fchmod(fd, mode) != 0) Die("chmod " + path);
}

std::string ReadFileOrDie(const std::string& path) {
  auto r = base::ReadFile(path);
  if (!r) Die(r.error().message());
  return *r;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) Die("lstat " + path);
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st;
  // A symbolic link counts as existing even when its target does not.
  return ::lstat(path.c_str(), &st) == 0;
}

void WritePackageTree(const std::string& dir, std::string_view version, std::string_view protocol) {
  // The version and protocol are pasted in unescaped, so a quote or backslash in them would break
  // the JSON.
  WriteFile(dir + "/package.json", "{\"name\":\"vexla-assistant\",\"version\":\"" + std::string(version) + "\"}");
  WriteFile(dir + "/protocol.json", "{\"protocol\":\"" + std::string(protocol) + "\"}");
  WriteFile(dir + "/dist/server/main.js", "console.log('server');\n");
  WriteFile(dir + "/dist/client/index.html", "<html></html>\n");
}

std::vector<ZipEntry> PackageEntries(std::string_view version, std::string_view protocol) {
  // There is no entry for "dist/server/", so whoever extracts this list must create that parent
  // for main.js.
  return {
      {.name = "dist/", .data = "", .mode = S_IFDIR | 0755},
      {.name = "dist/client/", .data = "", .mode = S_IFDIR | 0755},
      {.name = "dist/client/index.html", .data = "<html>client</html>\n"},
      {.name = "dist/server/main.js", .data = "console.log('server " + std::string(version) + "');\n",
       .mode = S_IFREG | 0755},
      {.name = "package.json", .data = "{\"version\":\"" + std::string(version) + "\"}"},
      {.name = "protocol.json", .data = "{\"protocol\":\"" + std::string(protocol) + "\"}"},
  };
}

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    // Taken over the uncompressed data, as zip requires.
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                               static_cast<uInt>(e.data.size())));
    // XOR with a nonzero constant always gives a different value.
    if (e.corruptCRC) crc ^= 0xdeadbeef;
    std::string body = e.deflate ? Deflate(e.data) : e.data;
    // An override changes only the recorded number, not the body: method 99 with deflate set
    // labels a deflated body as 99.
    uint16_t method = e.method >= 0 ? static_cast<uint16_t>(e.method) : (e.deflate ? 8 : 0);
    // Read before the header is appended, since the directory record must point at its start.
    // After a first entry named "a" with 5 stored bytes, the second starts at 30 + 1 + 5 = 36.
    uint32_t offset = static_cast<uint32_t>(out.size());
    // Local file header.
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, method);
    Put16(out, 0);
    // The DOS date 1 January 1980: year 0, month 1 shifted left by 5, plus day 1. A fixed date
    // keeps the archive's bytes independent of the clock.
    Put16(out, 0x21);
    Put32(out, crc);
    Put32(out, static_cast<uint32_t>(body.size()));
    Put32(out, static_cast<uint32_t>(e.data.size()));
    Put16(out, static_cast<uint16_t>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += body;
    // Central directory record.
    Put32(central, 0x02014b50);
    // The host system is the high byte and the format version the low one: Unix gives 0x0314.
    Put16(central, static_cast<uint16_t>((e.opsys << 8) | 20));
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, method);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, static_cast<uint32_t>(body.size()));
    Put32(central, static_cast<uint32_t>(e.data.size()));
    Put16(central, static_cast<uint16_t>(e.name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    // Unix modes sit in the upper 16 bits, so 0100644 becomes 0x81A40000. For other hosts the
    // value is stored as it is, which lets a test set DOS attribute bits directly.
    uint32_t attrs = e.opsys == 3 ? (e.mode << 16) : e.mode;
    Put32(central, attrs);
    Put32(central, offset);
    central += e.name;
  }
  // Must be taken before the directory is appended, because the end record gives the position
  // where it starts.
  uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cdOffset);
  Put16(out, 0);
  WriteFile(path, out);
}

errors::Result<std::vector<std::string>> DirNames(const std::string& dir) {
  auto entries = base::ListDir(dir);
  if (!entries) return errors::Fail(entries.error());
  std::vector<std::string> names;
  for (base::DirEntry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

namespace {
// Writes one record per path, a directory before its children. A regular file "a" of mode 0644
// holding "x" gives "a 33188 x", the mode being the whole st_mode in decimal. Sorting makes equal
// trees give equal text.
void Snap(const std::string& dir, const std::string& rel, std::string& out) {
  auto names = DirNames(dir);
  if (!names) Die(names.error().message());
  std::sort(names->begin(), names->end());
  for (const auto& n : *names) {
    std::string p = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    // Links are recorded, not followed, so a link to a parent directory cannot cause endless
    // recursion.
    if (::lstat(p.c_str(), &st) != 0) Die("lstat " + p);
    out += r + " " + std::to_string(st.st_mode) + " ";
    if (S_ISDIR(st.st_mode)) {
      out += "dir\n";
      Snap(p, r, out);
    } else if (S_ISREG(st.st_mode)) {
      out += ReadFileOrDie(p) + "\n";
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t k = ::readlink(p.c_str(), buf, sizeof buf);
      // readlink adds no terminating null, so the length comes from its result; a failed call
      // gives an empty target.
      out += "-> " + std::string(buf, k < 0 ? 0 : static_cast<size_t>(k)) + "\n";
    } else {
      // Pipes and devices are not opened, since reading one could block.
      out += "other\n";
    }
  }
}
}  // namespace

std::vector<std::string> SortedNames(const std::string& dir) {
  auto names = DirNames(dir);
  if (!names) Die(names.error().message());
  return *names;
}

std::string TreeSnapshot(const std::string& dir) {
  std::string out;
  // The directory's own mode is not part of the snapshot, only what lies below it.
  Snap(dir, "", out);
  return out;
}

}  // namespace assistant::testing
