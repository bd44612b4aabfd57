/*
 * Reads the kernel's TCP counters for a socket without touching its data, and compares two such
 * readings to tell whether waiting bytes made no headway between them.
 */
#include "sentrel/client_progress.h"

#include <cstddef>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace sentrel {

ClientProgress clientProgress(int fd) {
  ClientProgress p;
  tcp_info info{};
  socklen_t len = sizeof info;
  int queued = 0;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0)
    return p;
  // The kernel sets len to the size it filled in, so a short len means the field still holds the
  // zero from info{}.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return p;  // a kernel without it
  p.known = true;
  p.acked = info.tcpi_bytes_acked;
  p.queued = queued > 0 ? static_cast<std::uint64_t>(queued) : 0;
  return p;
}

bool stalledSince(const ClientProgress& before, const ClientProgress& now) {
  return before.known && now.known && before.queued > 0 && now.queued > 0 && now.acked == before.acked;
}

}  // namespace sentrel
