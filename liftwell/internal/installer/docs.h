// Documentation bundles: a zip unpacked into <install dir>/<version>/docs.
//
//   if (auto st = installer::InstallDocs(zip, "/opt/lumicore", "2025.09.0-47"); !st) ...
//
// Bundles come without a published digest and are unpacked as root, so an entry never gets more than
// the nine read/write/execute bits: no set-id or sticky file or directory comes out of a bundle.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace installer {

/// The private directory in which a docs bundle is unpacked beside a version's docs.
inline constexpr std::string_view kDocsWorkPrefix = ".lumicore-docs-";

/// Unpacks `zip_path` into <install_dir>/<version>/docs, replacing earlier documentation of that
/// version. The new docs are unpacked beside the old ones and exchanged for them only when complete,
/// so a failure leaves the earlier docs (or no docs directory) and never a partial one.
errors::Status InstallDocs(std::string_view zip_path, std::string_view install_dir, std::string_view version);

/// Unpacks every entry of `zip_path` below `dest_dir`, in central-directory order, checking each
/// entry's CRC-32. An entry whose path would leave `dest_dir` is refused before anything is written
/// for it; symbolic-link entries become regular files holding the link text. The stop token ends it
/// between entries.
errors::Status extractZip(std::string_view zip_path, std::string_view dest_dir, std::stop_token stop = {});

}  // namespace installer
