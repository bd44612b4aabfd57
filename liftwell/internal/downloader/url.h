// Where IDE server builds lie on the CDN: release channels, architecture words and the URL builders
// for a server archive, a documentation bundle and a channel's release metadata. Pure functions.
//
//   auto url = downloader::ConstructCDNURL(base, "2026.02.0-109", downloader::Channel("release"), "amd64");
//   // base + "/releases/vxf/x86_64/lumicore-forgewell-linux-x64-2026.02.0-109.tar.gz"
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "errors/error.h"

namespace downloader {

/// A release channel: "release" (stable builds) or "daily". Any text can be held; only those two
/// have a CDN path word.
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::string text) : text_(std::move(text)) {}
  const std::string& str() const { return text_; }
  bool operator==(const Channel&) const = default;

  /// "releases" for "release", "dailies" for "daily"; otherwise "unknown channel: <text>".
  errors::Result<std::string> CDNPath() const;

 private:
  std::string text_;
};

/// The channels ValidateChannel accepts, in the order the help names them (shell completion offers them).
inline constexpr std::string_view kChannelNames[] = {"release", "daily"};

/// Exactly "release" or "daily", byte for byte; otherwise
/// "invalid channel <quoted text>: must be one of release, daily".
errors::Result<Channel> ValidateChannel(std::string_view text);

/// The architecture this program was built for, as the build system names it.
#if defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "arm64";
#else
inline constexpr std::string_view kBuildArch = "amd64";
#endif

struct ArchWords {
  std::string dir;   // directory word in CDN paths
  std::string file;  // word inside archive file names
};
/// "amd64" -> x86_64/x64, "arm64" -> arm64/arm64; otherwise "unsupported architecture: <arch>".
errors::Result<ArchWords> archMapping(std::string_view arch);

/// <base>/<channel word>/vxf/<arch dir>/lumicore-forgewell-linux-<arch file>-<version>.tar.gz
errors::Result<std::string> ConstructCDNURL(std::string_view base, std::string_view version, const Channel& channel,
                                            std::string_view arch);
/// <base>/<channel word>/docs/lumicore-forgewell-docs-<version>.zip
errors::Result<std::string> ConstructDocsCDNURL(std::string_view base, std::string_view version,
                                                const Channel& channel);
/// <base>/<channel word>/vxf/<arch dir>/all-releases.json (release) or releases.json (daily)
errors::Result<std::string> MetadataURL(std::string_view base, const Channel& channel, std::string_view arch);

}  // namespace downloader
