/*
 * Builds CDN addresses out of a base, a channel, an architecture and, for archives and
 * documentation, a version. The builders check their parts first, and TRY returns the first error
 * to the caller, so an address is formatted only when its channel and architecture words are
 * known. Version text goes in unescaped.
 */
#include "liftwell/internal/downloader/url.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace downloader {
namespace {

// Every trailing slash goes, so "B", "B/" and "B///" build the same addresses.
std::string_view TrimBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Still a view into the caller's text; a base of slashes alone becomes empty.
  return base;
}

}  // namespace

// A default-constructed Channel holds empty text and ends in the error.
errors::Result<std::string> Channel::CDNPath() const {
  if (text_ == "release") return std::string("releases");
  if (text_ == "daily") return std::string("dailies");
  return errors::Failf("unknown channel: {}", text_);
}

errors::Result<Channel> ValidateChannel(std::string_view text) {
  if (text == "release" || text == "daily") return Channel(std::string(text));
  return errors::Failf("invalid channel {}: must be one of release, daily", base::Quote(text));
}

errors::Result<ArchWords> archMapping(std::string_view arch) {
  if (arch == "amd64") return ArchWords{"x86_64", "x64"};
  if (arch == "arm64") return ArchWords{"arm64", "arm64"};
  return errors::Failf("unsupported architecture: {}", arch);
}

errors::Result<std::string> ConstructCDNURL(std::string_view base, std::string_view version, const Channel& channel,
                                            std::string_view arch) {
  if (version.empty()) return errors::Failf("version must not be empty");
  // The architecture is checked before the channel, so when both are bad the caller hears about
  // the architecture.
  const ArchWords words = TRY(archMapping(arch));
  const std::string path = TRY(channel.CDNPath());
  const std::string file = fmt::format("lumicore-forgewell-linux-{}-{}.tar.gz", words.file, version);
  // Base "B/", version "1", release and amd64 give
  // B/releases/vxf/x86_64/lumicore-forgewell-linux-x64-1.tar.gz: x86_64 is the directory word, x64
  // the file word.
  return fmt::format("{}/{}/vxf/{}/{}", TrimBase(base), path, words.dir, file);
}

errors::Result<std::string> ConstructDocsCDNURL(std::string_view base, std::string_view version,
                                                const Channel& channel) {
  if (version.empty()) return errors::Failf("version must not be empty");
  const std::string path = TRY(channel.CDNPath());
  return fmt::format("{}/{}/docs/lumicore-forgewell-docs-{}.zip", TrimBase(base), path, version);
}

errors::Result<std::string> MetadataURL(std::string_view base, const Channel& channel, std::string_view arch) {
  const ArchWords words = TRY(archMapping(arch));
  const std::string path = TRY(channel.CDNPath());
  // CDNPath has already refused other channels, so the else case is release.
  const char* file = channel.str() == "daily" ? "releases.json" : "all-releases.json";
  return fmt::format("{}/{}/vxf/{}/{}", TrimBase(base), path, words.dir, file);
}

}  // namespace downloader
