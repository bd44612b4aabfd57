// Where a zip entry lands when it is unpacked below a directory, and which names are refused.
//
// Both unpackers refuse a name whose path would leave the directory ("../x", "a/../../x"). They read a
// name that begins with "/" differently, and each names its rule:
//   documentation bundles (kBelowDestination): "/a/b" is unpacked as "a/b" below the destination;
//   assistant packages (kRefused): such a name, or an empty one, is refused outright.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zipdata {

/// What a name beginning with "/" means.
enum class RootedNames {
  kBelowDestination,  // joined below the destination like any other name
  kRefused,           // refused, as an empty name is
};

/// True when `name` stays inside whatever directory it is unpacked in, read by the kRefused rule: not
/// empty, not beginning with "/", and, cleaned, neither ".." nor beginning with "../". Backslashes are
/// ordinary characters.
bool IsLocalName(std::string_view name);

/// The path at which the entry `name` lands below `dest` (absolute and clean): the two joined and
/// cleaned, which is `dest` itself for a name such as "./". Nothing when the path would lie outside
/// `dest`, or when `rule` is kRefused and the name is not IsLocalName.
std::optional<std::string> EntryPath(std::string_view dest, std::string_view name, RootedNames rule);

}  // namespace zipdata
