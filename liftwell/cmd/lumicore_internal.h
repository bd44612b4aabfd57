// The pieces of the lumicore command family that its source files share and its tests reach: the
// version order of the listing and of cleanup, and the confirmation prompts.
#pragma once

#include <iosfwd>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace cmd {

/// Version directory names in version order, oldest first: year, month, release and build compared as
/// numbers; names of equal value keep their order. A name without the version form (or with numbers
/// too large to compare) counts as older than every version.
std::vector<std::string> inVersionOrder(std::vector<std::string> versions);

// The confirmation prompts. Each writes its question to `out`, reads one line from `in_fd` and answers
// true only for "y" or "Y" (surrounding white space ignored); any other line, an empty line or the end of
// the input is a plain no. A read error, a line over 64 KiB or the stop token firing is an error.

/// "Latest stable release: <version> (<date>)" then "Install Lumicore <version>? [y/N]: ".
errors::Result<bool> confirmStableInstall(int in_fd, std::ostream& out, std::string_view version,
                                          std::string_view pub_date, std::stop_token stop = {});

/// The warning about a daily (or other non-release) build, then "Continue? [y/N]: ".
errors::Result<bool> confirmNonRelease(int in_fd, std::ostream& out, std::string_view version,
                                       std::string_view pub_date, std::string_view channel,
                                       std::stop_token stop = {});

/// The list of version directories about to go, then "Remove these versions? [y/N]: ".
errors::Result<bool> confirmCleanup(int in_fd, std::ostream& out, const std::vector<std::string>& versions,
                                    std::stop_token stop = {});

}  // namespace cmd
