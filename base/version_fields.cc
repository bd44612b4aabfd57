/*
 * Cuts a version text into four views by its first dash and the two dots before it. Nothing is
 * copied, so the text must outlive the fields.
 */
#include "base/version_fields.h"

namespace base {

std::optional<VersionFields> SplitVersion(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view dotted = text.substr(0, dash);
  const auto first_dot = dotted.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = dotted.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || dotted.find('.', second_dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return VersionFields{
      .year = dotted.substr(0, first_dot),
      .month = dotted.substr(first_dot + 1, second_dot - first_dot - 1),
      .release = dotted.substr(second_dot + 1),
      .build = text.substr(dash + 1),
  };
}

}  // namespace base
