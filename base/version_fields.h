// The fields of an IDE server version, "YYYY.MM.R-B": release metadata, version directory names and the
// version order of the listing and of cleanup all read the form through SplitVersion, and differ only
// in what they ask of each field.
//
//   auto f = base::SplitVersion("2025.09.0-47");   // year "2025", month "09", release "0", build "47"
#pragma once

#include <optional>
#include <string_view>

namespace base {

/// The four fields as they are written, views into the text that was split.
struct VersionFields {
  std::string_view year, month, release, build;
};

/// Splits `text` at its first "-": before it exactly three fields separated by "." (year, month,
/// release), after it the build, which is everything that follows (further dashes included). None
/// when there is no "-" or not exactly two dots before it. The fields themselves are not checked:
/// any of them may be empty or hold any byte but the separators.
std::optional<VersionFields> SplitVersion(std::string_view text);

}  // namespace base
