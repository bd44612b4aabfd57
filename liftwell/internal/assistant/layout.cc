/*
 * Decides whether a directory can serve as a slot and reads the identity it declares. The slot
 * check runs from cheap to costly: the name alone, the directory entry's own type, the required
 * files, and last the two JSON files. The first failure ends the chain and becomes the result.
 * Listing applies only the name rule, so a listed name can still fail the full check. Version
 * comparison stands apart and works on text alone.
 */
#include "liftwell/internal/assistant/layout.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sys/stat.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "liftwell/internal/assistant/store_util.h"

namespace assistant {

std::string VersionsDir(std::string_view installDir) { return base::Join(installDir, "versions"); }

bool IsUsableSlotName(std::string_view name) {
  // front() and back() below need at least one character.
  if (name.empty()) return false;
  if (name.front() == '.' || name.front() == '-') return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    // Bytes of non-ASCII UTF-8 stop here too: "caf\xc3\xa9" is refused at 0xC3.
    if (c < 0x20 || c > 0x7E) return false;
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return false;
      default:
        break;
    }
  }
  // Device names are refused with any extension too ("nul.tar"), in any letter case.
  std::string base(name.substr(0, name.find('.')));
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  // The whole stem has to match an entry: "Lpt3.old" becomes "lpt3" and is refused, while "com10"
  // and "console" match nothing and pass.
  return std::find(reservedSlotNames.begin(), reservedSlotNames.end(), base) == reservedSlotNames.end();
}

bool IsUsableProtocol(std::string_view protocol) {
  if (protocol.empty()) return false;
  for (size_t i = 0; i < protocol.size(); ++i) {
    const auto c = static_cast<unsigned char>(protocol[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < protocol.size()) {
      const auto next = static_cast<unsigned char>(protocol[i + 1]);
      // C2 alone is not enough to refuse, since it also starts printable characters: C2 85 is
      // refused, C2 A9 passes.
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

errors::Result<std::string> readStringField(std::string_view path, std::string_view key) {
  auto data = base::ReadRegularFile(path);  // never blocks on a named pipe
  if (!data) return errors::Fail(data.error(), "cannot read {}", path);
  auto doc = internal::ParseJSON(*data);
  // A document that parses but has the wrong type is turned into a failure, so both cases share
  // the "is not a JSON object" message below.
  if (doc && !doc->is_object() && !doc->is_null()) {
    doc = errors::Failf("cannot decode a JSON {} as an object", doc->type_name());
  }
  if (!doc) {
    return errors::Fail(doc.error(), "{} is not a JSON object", path);
  }
  // null reads as an object without members.
  if (doc->is_object()) {
    // The key is matched exactly, so "Version" does not satisfy "version". A number or an empty
    // string falls through to the same error as an absent member.
    auto it = doc->find(std::string(key));
    if (it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return errors::Failf("{} declares no {} string", path, base::Quote(key));
}

errors::Result<Identity> ReadIdentity(std::string_view dir) {
  Identity id;
  id.Version = TRY(readStringField(base::Join(dir, "package.json"), "version"));
  id.Protocol = TRY(readStringField(base::Join(dir, "protocol.json"), "protocol"));
  return id;
}

errors::Status VerifyFiles(std::string_view dir) {
  struct stat st;
  std::string client = base::Join(dir, "dist", "client");
  // stat follows links, so a linked dist/client counts. Whatever makes stat fail, not just
  // absence, is reported as a missing directory.
  if (::stat(client.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return errors::Failf("{} has no dist/client directory", dir);
  for (std::string_view rel : requiredFiles) {
    std::string p = base::Join(dir, rel);
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
      return errors::Failf("{} is missing or empty in {}", rel, dir);
  }
  return errors::Ok();
}

errors::Result<Identity> VerifyInstallation(std::string_view dir) {
  RETURN_IF_ERROR(VerifyFiles(dir));
  return ReadIdentity(dir);
}

errors::Result<Slot> VerifySlot(std::string_view path) {
  std::string name = base::BaseName(path);
  if (!IsUsableSlotName(name)) return errors::Failf("{} is not a usable slot name", base::Quote(name));
  // Lstat looks at the entry itself. Following the link instead would let a symlink to an intact
  // slot pass every later check.
  auto st = base::Lstat(path);
  if (!st) return errors::Fail(st.error(), "cannot read slot {}", path);
  if (S_ISLNK(st->st_mode)) return errors::Failf("slot {} is a symlink, which sessions ignore", path);
  if (!S_ISDIR(st->st_mode)) return errors::Failf("slot {} is not a directory", path);
  Identity id = TRY(VerifyInstallation(path));
  Slot slot;
  slot.Name = std::move(name);
  slot.Path = std::string(path);
  slot.Version = std::move(id.Version);
  slot.Protocol = std::move(id.Protocol);
  return slot;
}

errors::Result<std::vector<std::string>> SlotEntries(std::string_view installDir) {
  std::string versions = VersionsDir(installDir);
  auto entries = base::ListDir(versions);
  if (!entries) {
    // Only a missing directory means "no slots yet". Other failures, such as a regular file named
    // "versions", are errors.
    if (errors::HasErrno(entries.error(), ENOENT)) return std::vector<std::string>{};
    return errors::Fail(entries.error(), "cannot list {}", versions);
  }
  std::vector<std::string> usable;  // in ascending byte order, as listed
  for (base::DirEntry& e : *entries)
    if (IsUsableSlotName(e.name)) usable.push_back(std::move(e.name));
  return usable;
}

namespace {

// A decimal integer in the signed 32-bit range with an optional sign and nothing else.
bool parseInt32(std::string_view s, int32_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Checking after each digit keeps v at 2^31 or less before the next multiplication, so a long
    // digit string cannot overflow the int64_t. 2^31 itself gets through because "-2147483648" is
    // in range; without the minus sign the check after the loop refuses it.
    if (v > int64_t{1} << 31) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

bool parseVersion(std::string_view s, ParsedVersion* out) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  int32_t nums[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (!parseInt32(part, &nums[i]) || nums[i] < 0) return false;
    // The break has to come before the prefix is removed: npos + 1 wraps to 0, nothing would be
    // cut off, and "2" would be read as 2.2.2.
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  *out = ParsedVersion{nums[0], nums[1], nums[2]};
  return true;
}

VersionOrder CompareVersions(std::string_view a, std::string_view b) {
  ParsedVersion pa, pb;
  // Here order 0 does not mean equal; callers have to look at comparable first.
  if (!parseVersion(a, &pa) || !parseVersion(b, &pb)) return {0, false};
  int32_t x[3] = {pa.major, pa.minor, pa.patch}, y[3] = {pb.major, pb.minor, pb.patch};
  for (int i = 0; i < 3; ++i) {
    // The first differing number decides, compared as a number: 1.10.0 is newer than 1.9.9 because
    // 10 > 9.
    if (x[i] != y[i]) return {x[i] > y[i] ? 1 : -1, true};
  }
  return {0, true};
}

}  // namespace assistant
