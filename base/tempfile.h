// Private temporary files and directories.
//
// Names follow a pattern: the last "*" is replaced by a random decimal number (appended when the
// pattern has none), so "lumicore-*.tar.gz" gives "lumicore-2387461234.tar.gz". Creation is exclusive
// (never opens an existing object), files get mode 0600 and directories 0700.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace base {

/// TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

/// An open, newly created file. The caller owns both the descriptor and the file.
struct TempFile {
  int fd = -1;
  std::string path;
};

/// Creates a new file in `dir` (TempDir() when empty). Errors name the pattern's path:
/// "open /tmp/x-*: permission denied".
errors::Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern);

/// Creates a new directory in `dir` (TempDir() when empty) and returns its path.
errors::Result<std::string> MakeTempDir(std::string_view dir, std::string_view pattern);

}  // namespace base
