// Validation and staging of local tar.gz archives.
//
// Checks that a file is a readable, regular, non-empty gzip-compressed tar archive, then copies it to
// a private staging file that the later unpacking works on, so nobody can change the bytes under us:
//
//   auto staged = filevalidator::ValidateAndStageFile("lumicore.tar.gz", "");
//   if (!staged) return errors::Fail(staged.error(), "file validation failed");
//   cleanups.Add("staging file", [p = *staged] { return base::RemoveAll(p); });
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace filevalidator {

/// Validates `source_path` (symbolic links followed) and copies it to a new file
/// "lumicore-staging-<digits>.tar.gz" (mode 0600, flushed) in `staging_dir`, or in the temporary
/// directory when `staging_dir` is empty. Returns the staging file's path; the caller owns and removes
/// it. On error no staging file remains. The source is never changed.
errors::Result<std::string> ValidateAndStageFile(std::string_view source_path,
                                                 std::string_view staging_dir);

/// Step 1: exists, is a regular file (a named pipe is never opened), and may be opened for reading.
errors::Status validateFileSystem(std::string_view source_path);

/// Step 2: gzip magic, gzip member header, and a first tar header (or the "empty" verdict).
errors::Status validateTarGzFormat(std::string_view source_path);

/// Step 3: the private, flushed copy; removed again on any failure.
errors::Result<std::string> stageTarGzFile(std::string_view source_path, std::string_view staging_dir);

}  // namespace filevalidator
