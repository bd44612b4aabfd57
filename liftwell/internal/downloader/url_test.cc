/*
 * Pins the exact text of the addresses and error messages the URL functions produce. The first
 * test covers the layout, the second the channel names, and the third which error wins when
 * several arguments are bad. The functions are pure, so no server or fixture is needed.
 */
#include "liftwell/internal/downloader/url.h"

#include <gtest/gtest.h>

namespace downloader {
namespace {

const Channel kRelease("release");
const Channel kDaily("daily");

TEST(Urls, BuildersFollowTheCdnLayout) {
  const std::string B = "https://cdn.example/lumicore";
  // Bases with no, one and three trailing slashes must all give the same addresses, which are
  // therefore spelled with the bare B.
  for (const std::string& base : {B, B + "/", B + "///"}) {
    EXPECT_EQ(MetadataURL(base, kRelease, "amd64"), B + "/releases/vxf/x86_64/all-releases.json");
    EXPECT_EQ(MetadataURL(base, kDaily, "amd64"), B + "/dailies/vxf/x86_64/releases.json");
    EXPECT_EQ(ConstructCDNURL(base, "2026.02.0-109", kRelease, "amd64"),
              B + "/releases/vxf/x86_64/lumicore-forgewell-linux-x64-2026.02.0-109.tar.gz");
    // For arm64 the directory word and the file word are the same, unlike x86_64 and x64 above.
    EXPECT_EQ(ConstructCDNURL(base, "2026.03.0-96", kDaily, "arm64"),
              B + "/dailies/vxf/arm64/lumicore-forgewell-linux-arm64-2026.03.0-96.tar.gz");
    EXPECT_EQ(ConstructDocsCDNURL(base, "2026.03.0-96", kDaily),
              B + "/dailies/docs/lumicore-forgewell-docs-2026.03.0-96.zip");
  }
  // Versions go in as they are.
  EXPECT_EQ(ConstructCDNURL(B, " x/y ", kRelease, "amd64"),
            B + "/releases/vxf/x86_64/lumicore-forgewell-linux-x64- x/y .tar.gz");
}

TEST(Urls, ChannelsAreExact) {
  EXPECT_EQ(ValidateChannel("release")->str(), "release");
  EXPECT_EQ(ValidateChannel("daily")->str(), "daily");
  // Near misses: other letter case, a leading space, nothing at all, and a tab, which the quoted
  // message shows as an escape.
  const std::pair<const char*, const char*> refused[] = {
      {"Release", "invalid channel \"Release\": must be one of release, daily"},
      {"DAILY", "invalid channel \"DAILY\": must be one of release, daily"},
      {" daily", "invalid channel \" daily\": must be one of release, daily"},
      {"", "invalid channel \"\": must be one of release, daily"},
      {"a\tb", "invalid channel \"a\\tb\": must be one of release, daily"},
  };
  for (const auto& [text, message] : refused) {
    auto r = ValidateChannel(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message);
    // A Channel can be built from refused text without ValidateChannel, so CDNPath has to refuse
    // it as well; its message carries the text raw, not quoted.
    EXPECT_EQ(Channel(text).CDNPath().error().message(), std::string("unknown channel: ") + text);
  }
}

TEST(Urls, RefusalsComeInTheirOrder) {
  // Has no CDN path word. The calls below start with every argument bad and mend one at a time, so
  // each check shows in turn.
  const Channel bad("weekly");
  // Archive: empty version, then architecture, then channel.
  EXPECT_EQ(ConstructCDNURL("B", "", bad, "386").error().message(), "version must not be empty");
  EXPECT_EQ(ConstructCDNURL("B", "1", bad, "386").error().message(), "unsupported architecture: 386");
  EXPECT_EQ(ConstructCDNURL("B", "1", bad, "amd64").error().message(), "unknown channel: weekly");
  // Documentation: empty version, then channel.
  EXPECT_EQ(ConstructDocsCDNURL("B", "", bad).error().message(), "version must not be empty");
  EXPECT_EQ(ConstructDocsCDNURL("B", "1", bad).error().message(), "unknown channel: weekly");
  // Metadata: architecture, then channel.
  EXPECT_EQ(MetadataURL("B", bad, "386").error().message(), "unsupported architecture: 386");
  // arm64 passes the architecture check, which lets the channel error through.
  EXPECT_EQ(MetadataURL("B", bad, "arm64").error().message(), "unknown channel: weekly");
  // x86_64 is a directory word that archMapping gives out, not a name it takes in.
  EXPECT_EQ(archMapping("x86_64").error().message(), "unsupported architecture: x86_64");
}

}  // namespace
}  // namespace downloader
