// The on-disk store of assistant packages: where things live, which directory names can be slots,
// how a package tree declares its identity, and how assistant versions compare.
//
//   installDir/                 the bundled copy (package.json, protocol.json, dist/...)
//   installDir/selected.json    protocol -> slot name (selections.h)
//   installDir/versions/NAME    one slot: a complete unpacked package
//   installDir/versions/.tmp-liftwell-N   a staging directory while an install runs
//
//   auto slot = assistant::VerifySlot(assistant::Join(assistant::VersionsDir(dir), "1.4.1"));
//   if (!slot) ...   // slot.error().message() says what is wrong with it
//
// Every operation is a plain function of paths: nothing is cached, logged or changed on disk.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace assistant {

/// The version and protocol a package tree declares.
struct Identity {
  std::string Version;
  std::string Protocol;
  friend bool operator==(const Identity&, const Identity&) = default;
};

/// One slot directory and the identity it declares (Version and Protocol come from Identity, so
/// slot.Version reads as it should). All fields empty stands for "no slot".
struct Slot : Identity {
  std::string Name;  // base name of the slot directory
  std::string Path;  // full path of the slot directory
  bool Empty() const { return Name.empty() && Path.empty() && Version.empty() && Protocol.empty(); }
  friend bool operator==(const Slot&, const Slot&) = default;
};

/// The files a tree needs before sessions can run it, relative to the tree.
inline constexpr std::array<std::string_view, 2> requiredFiles = {"dist/server/main.js",
                                                                  "dist/client/index.html"};

/// Device names that some file systems and tools treat specially; never slot names.
inline constexpr std::array<std::string_view, 22> reservedSlotNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

/// installDir joined with "versions".
std::string VersionsDir(std::string_view installDir);

/// True for a name that may name a slot directory (no leading "." or "-", printable ASCII only, none of
/// / \ : * ? " < > |, no trailing "." or space, not a reserved device name). Staging directories, whose
/// names begin with ".", are never usable.
bool IsUsableSlotName(std::string_view name);

/// Whether a package's protocol text can be installed: not empty, no control character (C0, DEL or,
/// in UTF-8, C1) and no path separator (/ or \).
bool IsUsableProtocol(std::string_view protocol);

/// The version from dir/package.json and the protocol from dir/protocol.json.
errors::Result<Identity> ReadIdentity(std::string_view dir);

/// The non-empty string member `key` of the JSON object in the file at `path`.
errors::Result<std::string> readStringField(std::string_view path, std::string_view key);

/// Succeeds when dir has a dist/client directory and non-empty regular files for every requiredFiles
/// entry (symbolic links followed). Reports the first problem only.
errors::Status VerifyFiles(std::string_view dir);

/// VerifyFiles, then ReadIdentity.
errors::Result<Identity> VerifyInstallation(std::string_view dir);

/// Checks that `path` is a usable slot: a usable name (checked before touching the disk), a real
/// directory (not a symbolic link), and a complete installation.
errors::Result<Slot> VerifySlot(std::string_view path);

/// The usable names in VersionsDir(installDir), whatever their type, in ascending byte order.
/// A missing versions directory gives an empty list.
errors::Result<std::vector<std::string>> SlotEntries(std::string_view installDir);

/// The three numbers of "[v]MAJOR[.MINOR[.PATCH[.anything]]]"; false when the text does not parse.
struct ParsedVersion {
  int32_t major = 0, minor = 0, patch = 0;
};
bool parseVersion(std::string_view s, ParsedVersion* out);

/// -1, 0 or 1 as a is older, equal or newer than b; comparable is false when either does not parse.
struct VersionOrder {
  int order = 0;
  bool comparable = false;
};
VersionOrder CompareVersions(std::string_view a, std::string_view b);

}  // namespace assistant
