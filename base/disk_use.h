// Disk use of a directory tree, as du(1) counts and prints it.
//
//   auto bytes = base::DiskUse("/opt/lumicore/2026.02.0-109");   // du -s --block-size=1
//   std::string text = base::HumanSize(*bytes);                  // du -sh: "4.0K", "12K", "1.5M"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace base {

/// The bytes of disk that the tree at `path` takes: the allocated blocks of the path itself and of
/// every entry below it, links not followed and a file with several hard links counted once, as
/// `du -s -B1` counts them. Any part that cannot be read makes it an error ("open <dir>: permission
/// denied"): a partial sum is never returned as the whole.
errors::Result<uint64_t> DiskUse(std::string_view path);

/// `bytes` as `du -h` prints it: binary units (K, M, G, T, P, E), rounded up; one decimal below 10 of
/// a unit ("4.0K", "9.9M"), none from 10 on ("10K", "512M"); under 1024 the plain number ("0", "512").
std::string HumanSize(uint64_t bytes);

}  // namespace base
