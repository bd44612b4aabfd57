// Test helpers for the assistant store: files, and zip archives written byte by
// byte so that tests can build the hostile ones no archiver would make (duplicate names, wrong CRCs,
// symbolic links, odd modes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "errors/error.h"
#include "tests/support/scratch_dir.h"

namespace assistant::testing {

/// The scratch directory every test uses.
using testsupport::ScratchDir;

/// Writes `data` to `path` (parents created), then sets `mode`.
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
std::string ReadFileOrDie(const std::string& path);
mode_t ModeOf(const std::string& path);   // permission bits (07777), lstat
bool Exists(const std::string& path);     // lstat succeeds
/// The names in a directory, in ascending byte order.
errors::Result<std::vector<std::string>> DirNames(const std::string& dir);

/// Writes a complete package tree (package.json, protocol.json, the required files) into `dir`.
void WritePackageTree(const std::string& dir, std::string_view version, std::string_view protocol);

struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t mode = S_IFREG | 0644;  // st_mode style, stored in the Unix external attributes
  uint8_t opsys = 3;               // host system of "version made by" (3 = Unix)
  bool deflate = true;
  bool corruptCRC = false;         // record a wrong CRC-32
  int method = -1;                 // record this compression method instead of the real one
};

/// The entries of a complete package, ready to zip (directories, identity files, required files).
std::vector<ZipEntry> PackageEntries(std::string_view version, std::string_view protocol);

/// Writes a zip archive with exactly these entries, in this order, to `path`.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

/// DirNames, for a directory that must be readable: dies when it is not.
std::vector<std::string> SortedNames(const std::string& dir);

/// A snapshot of every path below `dir` with its type, mode and content, for "unchanged" checks.
std::string TreeSnapshot(const std::string& dir);

}  // namespace assistant::testing
