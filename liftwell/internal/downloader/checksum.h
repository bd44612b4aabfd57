// SHA-256 check of a downloaded file.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace downloader {

/// Compares the file's SHA-256, as 64 lower-case hexadecimal digits, with `expected` byte for byte
/// (no case folding, no trimming). An empty `expected` succeeds at once without opening the file.
/// Fails with "checksum mismatch: expected <expected>, got <computed>" on a difference.
errors::Status VerifyChecksum(const std::string& path, std::string_view expected);

/// The file's SHA-256 as 64 lower-case hexadecimal digits.
errors::Result<std::string> FileSHA256(const std::string& path);

}  // namespace downloader
