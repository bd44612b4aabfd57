/*
 * Finds the processes that use given directories by reading /proc. The directories are resolved
 * first; then, for each numbered entry, the targets of exe and cwd and the files named in maps are
 * gathered and matched against them. FindPathUsers takes the front of each list, so it depends on
 * the sort by process id in FindAllPathUsers. The result is a snapshot, since processes can start
 * or end during the scan.
 */
#include "base/path_users.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/files.h"

namespace base {
namespace {

bool isSameOrBelow(std::string_view dir, std::string_view path) {
  if (path == dir) return true;
  if (dir == "/") return path.starts_with("/");
  // The slash after the prefix is required, so "/opt/xy" does not count as below "/opt/x".
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // A link that cannot be read gives an empty string, which the caller leaves out of its paths.
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the length has to come from n.
  std::string target(buf, static_cast<size_t>(n));
  // A file removed while in use still names its old path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// The file paths in a /proc/<pid>/maps text: the sixth column, where there is one.
std::vector<std::string> mappedPaths(std::string_view maps) {
  std::vector<std::string> paths;
  while (!maps.empty()) {
    size_t end = maps.find('\n');
    std::string_view line = maps.substr(0, end);
    maps = end == std::string_view::npos ? std::string_view() : maps.substr(end + 1);
    // The columns before the path hold no slash, so the first one starts the path, and spaces
    // within the path are kept.
    size_t slash = line.find('/');
    if (slash == std::string_view::npos) continue;  // anonymous, [heap], [stack], ...
    std::string path(line.substr(slash));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    // A file's segments usually stand on neighbouring lines, so comparing with the last path
    // removes most repeats; one that remains does no harm to the matching.
    if (paths.empty() || paths.back() != path) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace

std::map<std::string, std::vector<PathUser>> FindAllPathUsers(const std::vector<std::string>& dirs) {
  std::map<std::string, std::vector<PathUser>> users;
  std::vector<std::pair<std::string, std::string>> resolved;  // (as given, resolved)
  for (const auto& d : dirs) {
    char* real = ::realpath(d.c_str(), nullptr);
    // A directory that cannot be resolved, for example because it does not exist, gets no entry in
    // the result.
    if (real == nullptr) continue;
    resolved.emplace_back(d, real);
    std::free(real);
  }
  if (resolved.empty()) return users;

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return users;
  const pid_t self = ::getpid();
  while (struct dirent* e = ::readdir(proc)) {
    char* endp = nullptr;
    long pid = std::strtol(e->d_name, &endp, 10);
    // strtol gives 0 for names such as "self", and the check on endp rejects names that merely
    // begin with digits.
    if (pid <= 0 || *endp != '\0' || pid == self) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::vector<std::string> paths;
    for (const char* link : {"/exe", "/cwd"}) {
      if (std::string t = readLink(base + link); !t.empty()) paths.push_back(std::move(t));
    }
    if (auto maps = ReadFile(base + "/maps")) {
      for (auto& p : mappedPaths(*maps)) paths.push_back(std::move(p));
    }
    std::optional<std::string> comm;  // read once, for the first directory it uses
    for (const auto& [given, real] : resolved) {
      bool uses = false;
      for (const auto& p : paths) uses = uses || isSameOrBelow(real, p);
      if (!uses) continue;
      if (!comm) {
        auto text = ReadFile(base + "/comm");
        if (!text) break;  // gone meanwhile
        comm = std::move(*text);
        while (!comm->empty() && comm->back() == '\n') comm->pop_back();
      }
      // The key is the spelling the caller passed, not the resolved path, so callers can look up
      // their own strings.
      users[given].push_back(PathUser{static_cast<pid_t>(pid), *comm});
    }
  }
  ::closedir(proc);
  // /proc lists processes by id in practice, but does not promise it.
  for (auto& [dir, list] : users) {
    std::sort(list.begin(), list.end(), [](const PathUser& a, const PathUser& b) { return a.pid < b.pid; });
  }
  return users;
}

std::map<std::string, PathUser> FindPathUsers(const std::vector<std::string>& dirs) {
  std::map<std::string, PathUser> first;
  // front() is valid because a key is created only together with its first user.
  for (auto& [dir, list] : FindAllPathUsers(dirs)) first.emplace(dir, std::move(list.front()));
  return first;
}

}  // namespace base
