#include "sentrel/open_files.h"

#include <sys/resource.h>

namespace sentrel {

std::uint64_t openFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return r.rlim_cur;
}

OpenFileLimit raiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return {};
  OpenFileLimit l{r.rlim_cur, r.rlim_cur};
  if (r.rlim_cur >= r.rlim_max) return l;
  rlimit raised{r.rlim_max, r.rlim_max};
  // An unlimited hard limit is not a count the kernel takes for the soft one (it is bounded by
  // fs.nr_open): that case keeps its limit.
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l.now = r.rlim_max;
  return l;
}

}  // namespace sentrel
