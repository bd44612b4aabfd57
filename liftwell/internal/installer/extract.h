// Unpacking a staged server archive with the system tar, and finding the server binary in it.
//
//   auto x = installer::ExtractArchive(staged, "", base::InterruptToken());
//   if (!x) ...
//   cleanups.Add("extraction directory", [d = x->ExtractedDir] { return base::RemoveAll(d); });
//   auto version = installer::DetectVersion(x->BinaryPath, base::InterruptToken());
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace installer {

/// Where the server binary lies below each top-level directory of an archive.
inline constexpr std::string_view kServerBinary = "bin/lumicore-server";

struct ExtractResult {
  std::string ExtractedDir;    // the extraction directory
  std::string ArchiveRootDir;  // the top-level directory holding the binary, relative to ExtractedDir
  std::string BinaryPath;      // ExtractedDir / ArchiveRootDir / bin/lumicore-server
};

/// Creates "lumicore-extract-<digits>" (0700) in `parent_dir` (the temporary directory when empty) and
/// unpacks the archive into it with the system tar, as `tar xzf <archive> -C <dir>` would (files owned
/// by this process, with the time of extraction and the archive's permission bits). A regular file is
/// decompressed here, on a thread of its own, and tar reads the stream from a pipe. The caller owns the
/// directory on success; on failure nothing of it remains. The stop token ends tar.
errors::Result<ExtractResult> ExtractArchive(std::string_view archive_path, std::string_view parent_dir,
                                             std::stop_token stop = {});

/// The first top-level directory of `extracted_dir` (byte order; symbolic links do not count) that
/// holds bin/lumicore-server, as a full path to the binary.
errors::Result<std::string> findBinary(std::string_view extracted_dir);

}  // namespace installer
