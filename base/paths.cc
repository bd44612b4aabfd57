/*
 * Works on paths as text: symbolic links are not followed, and the file system is asked only for
 * the working directory, in Abs. Clean does the main work, and Join, Abs and DirName pass their
 * results through it. IsWithin compares two results of Abs, so "..", doubled slashes and trailing
 * slashes are gone before the prefix test.
 */
#include "base/paths.h"

#include <cerrno>
#include <climits>
#include <unistd.h>
#include <vector>

namespace base {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real name can be cancelled. For "a/../.." the first ".." removes "a", and the
      // second finds nothing and is kept, giving "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;  // ".." right after the root is the root
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path whose elements all cancel, such as "a/..", ends up here.
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

errors::Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return errors::Fail(errors::PathError("getwd", ".", errno));
  // An empty path gives the working directory itself, as Join ignores empty elements.
  return Join(buf, path);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/b" gives "/" and not an empty string, which Clean would
  // turn into ".".
  return Clean(path.substr(0, slash + 1));
}

bool IsWithin(std::string_view base, std::string_view path) {
  auto abs_base = Abs(base);
  auto abs_path = Abs(path);
  if (!abs_base || !abs_path) return false;
  // The root already ends in its slash; adding another would give "//", which no cleaned path
  // begins with.
  std::string prefix = *abs_base == "/" ? "/" : *abs_base + "/";
  return abs_path->size() > prefix.size() && abs_path->compare(0, prefix.size(), prefix) == 0;
}

}  // namespace base
