// How far a client has taken what was written to it, as its TCP connection tells: the bytes it has
// acknowledged so far and the bytes still waiting for it in the socket. Two looks some time apart tell
// a client that reads (its acknowledged count grows) from one that has stopped (bytes wait, and the
// count stays where it was), whatever sentrel wrote through (copies, splice, TLS).
//
//   ClientProgress before = clientProgress(fd);
//   ... a while later ...
//   if (stalledSince(before, clientProgress(fd))) close it;
#pragma once

#include <cstdint>

namespace sentrel {

struct ClientProgress {
  bool known = false;       // false when the socket could not tell (closed, not TCP)
  std::uint64_t acked = 0;  // bytes the client has acknowledged since the connection began
  std::uint64_t queued = 0;  // bytes written and not yet acknowledged
};

/// A look at the TCP connection `fd`.
ClientProgress clientProgress(int fd);

/// True when bytes waited for the client at both looks and it acknowledged none in between.
bool stalledSince(const ClientProgress& before, const ClientProgress& now);

}  // namespace sentrel
