/*
 * Splits directory entries into those free to remove and those held by running processes, and
 * tells the user about the latter. Callers share `reported` across calls so that a notice is not
 * repeated.
 */
#include "liftwell/cmd/in_use.h"

#include "base/paths.h"

namespace cmd {

std::vector<std::string> splitEntriesInUse(const std::string& parent, const std::vector<std::string>& names,
                                           std::vector<EntryInUse>& in_use) {
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(base::Join(parent, n));
  // One lookup covers all paths; `paths` and `names` share indexes, which ties each result back to
  // its entry.
  const auto users = base::FindPathUsers(paths);
  std::vector<std::string> free;
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = users.find(paths[i]);
    if (it == users.end()) {
      free.push_back(names[i]);
    } else {
      in_use.push_back({names[i], it->second});
    }
  }
  return free;
}

std::vector<std::string> withoutEntriesInUse(std::ostream& out, const std::string& parent,
                                             const std::vector<std::string>& names, std::set<std::string>& reported) {
  std::vector<EntryInUse> in_use;
  std::vector<std::string> free = splitEntriesInUse(parent, names, in_use);
  for (const EntryInUse& e : in_use) {
    // insert().second is true only for a new name; an entry already reported is still withheld,
    // just silently.
    if (reported.insert(e.name).second) {
      out << "Keeping " << e.name << ": process " << e.user.pid << " (" << e.user.comm << ") is using it.\n";
    }
  }
  return free;
}

}  // namespace cmd
