// Which running processes use a directory tree: their executable, working directory or a mapped file
// lies inside it. Removing such a tree would pull files from under a running program.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace base {

struct PathUser {
  pid_t pid = 0;
  std::string comm;  // the command name as the kernel reports it (/proc/<pid>/comm)
};

/// For each of `dirs` that some process uses, the user with the lowest process id, keyed by the entry
/// of `dirs` as given. Links in `dirs` are resolved first (the kernel reports resolved paths).
/// Processes whose /proc entries cannot be read are skipped; so is the calling process.
std::map<std::string, PathUser> FindPathUsers(const std::vector<std::string>& dirs);

/// The same, with every process that uses each of `dirs`, in ascending order of process id.
std::map<std::string, std::vector<PathUser>> FindAllPathUsers(const std::vector<std::string>& dirs);

}  // namespace base
