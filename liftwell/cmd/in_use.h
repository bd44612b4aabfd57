// Cleanup commands keep the version directories and slots that running processes use: removing them
// would pull files from under a running server or session.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/path_users.h"

namespace cmd {

/// An entry that a running process uses, with the user of lowest process id.
struct EntryInUse {
  std::string name;
  base::PathUser user;
};

/// The entries of `names` (directories in `parent`) that no running process uses; the others go to
/// `in_use`, in the order of `names`.
std::vector<std::string> splitEntriesInUse(const std::string& parent, const std::vector<std::string>& names,
                                           std::vector<EntryInUse>& in_use);

/// The entries of `names` (directories in `parent`) that no running process uses. For each one that is
/// used, and not yet in `reported`, writes "Keeping <name>: process <pid> (<command name>) is using it."
/// to `out` and adds it to `reported`.
std::vector<std::string> withoutEntriesInUse(std::ostream& out, const std::string& parent,
                                             const std::vector<std::string>& names, std::set<std::string>& reported);

}  // namespace cmd
