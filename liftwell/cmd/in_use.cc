#include "liftwell/cmd/in_use.h"

#include "base/path_users.h"
#include "base/paths.h"

namespace cmd {

std::vector<std::string> withoutEntriesInUse(std::ostream& out, const std::string& parent,
                                             const std::vector<std::string>& names, std::set<std::string>& reported) {
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(base::Join(parent, n));
  const auto users = base::FindPathUsers(paths);
  std::vector<std::string> free;
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = users.find(paths[i]);
    if (it == users.end()) {
      free.push_back(names[i]);
      continue;
    }
    if (reported.insert(names[i]).second) {
      out << "Keeping " << names[i] << ": process " << it->second.pid << " (" << it->second.comm
          << ") is using it.\n";
    }
  }
  return free;
}

}  // namespace cmd
