// Cleanup commands keep the version directories and slots that running processes use: removing them
// would pull files from under a running server or session.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace cmd {

/// The entries of `names` (directories in `parent`) that no running process uses. For each one that is
/// used, and not yet in `reported`, writes "Keeping <name>: process <pid> (<command name>) is using it."
/// to `out` and adds it to `reported`.
std::vector<std::string> withoutEntriesInUse(std::ostream& out, const std::string& parent,
                                             const std::vector<std::string>& names, std::set<std::string>& reported);

}  // namespace cmd
