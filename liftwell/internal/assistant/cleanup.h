// Removing slots that nothing selects.
//
//   auto names = assistant::RemovableSlots(installDir, keep);   // selected slots and `keep` are spared
//   if (names && !names->empty()) RETURN_IF_ERROR(assistant::RemoveSlots(installDir, *names));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace assistant {

/// Every usable name under "versions" (valid slot or not) that no protocol selects and that is not
/// `keep`, in byte order. Fails while "selected.json" cannot be read, and when `keep` is given but is
/// not exactly one of those names.
errors::Result<std::vector<std::string>> RemovableSlots(std::string_view installDir, std::string_view keep);

/// Removes each named slot with everything under it (a symbolic link itself, never its target). Each is
/// first renamed to a staging name, so a kill part-way never leaves a half-deleted slot under its
/// usable name. Every name is tried; the failures come back together, one message per line.
errors::Status RemoveSlots(std::string_view installDir, const std::vector<std::string>& names);

/// Removes what killed commands left in the store: staging directories under "versions" (installs and
/// removals) and temporary selection files. Call only while holding the install-directory lock.
void RemoveLeftovers(std::string_view installDir);

}  // namespace assistant
