// The limit on open descriptors. sentrel holds two for each connection it relays (the client's and
// the child's) and a pipe's two for each large body in flight, so the usual soft limit of 1,024 would
// refuse connections at about five hundred at once. The soft limit goes up to the hard one at start;
// the child gets back the one sentrel was given, since it is a program of its own.
#pragma once

#include <cstdint>

namespace sentrel {

/// Soft limits; UINT64_MAX stands for none (or none that could be read).
struct OpenFileLimit {
  /// The soft limit sentrel was started with: the child's.
  std::uint64_t inherited = UINT64_MAX;
  /// The soft limit from now on.
  std::uint64_t now = UINT64_MAX;
};

/// This process's soft limit on open descriptors (UINT64_MAX: none, or none that could be read).
std::uint64_t openFileLimit();

/// Raises this process's soft limit on open descriptors to its hard limit.
OpenFileLimit raiseOpenFileLimit();

}  // namespace sentrel
