#include "rpc/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>

namespace rpc {
namespace {

// Makes an eventfd readable, for whoever polls it.
void signalEvent(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// getaddrinfo(3) cannot be interrupted, so a name is looked up on a thread of its own while the caller
// waits for it, its deadline and its stop. A lookup the caller gave up on finishes alone and frees its
// own state.
struct Lookup {
  std::string host, port;
  base::UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> finished{false};
  int status = 0;
  int systemError = 0;  // errno of the lookup's thread, for EAI_SYSTEM
  addrinfo* found = nullptr;
  ~Lookup() {
    if (found != nullptr) ::freeaddrinfo(found);
  }
  void run() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    systemError = errno;
    finished.store(true, std::memory_order_release);
    signalEvent(done.get());
  }
};

Step<std::shared_ptr<Lookup>> resolve(const PostEndpoint& to, Waits& waits) {
  auto lookup = std::make_shared<Lookup>();
  lookup->host = to.host;
  lookup->port = to.port;
  if (!lookup->done) return std::unexpected(Failure{systemText(errno)});
  unsigned char literal[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, to.host.c_str(), literal) == 1 || ::inet_pton(AF_INET6, to.host.c_str(), literal) == 1) {
    lookup->run();  // an address: nothing to look up
  } else {
    std::thread([lookup] { lookup->run(); }).detach();
    while (!lookup->finished.load(std::memory_order_acquire)) {
      if (!waits.forFd(lookup->done.get(), POLLIN)) return std::unexpected(kAborted);
    }
  }
  if (lookup->status != 0) {
    return std::unexpected(Failure{lookup->status == EAI_SYSTEM ? systemText(lookup->systemError) : ::gai_strerror(lookup->status)});
  }
  return lookup;
}

}  // namespace

Step<base::UniqueFd> dial(const PostEndpoint& to, Waits& waits) {
  auto lookup = resolve(to, waits);
  if (!lookup) return std::unexpected(lookup.error());
  int lastError = EHOSTUNREACH;
  for (const addrinfo* a = (*lookup)->found; a != nullptr; a = a->ai_next) {
    base::UniqueFd sock(::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) {
      lastError = errno;
      continue;
    }
    if (::connect(sock.get(), a->ai_addr, a->ai_addrlen) == 0) return sock;
    if (errno != EINPROGRESS) {
      lastError = errno;
      continue;
    }
    if (!waits.forFd(sock.get(), POLLOUT)) return std::unexpected(kAborted);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return sock;
    lastError = err;
  }
  return std::unexpected(Failure{systemText(lastError)});
}

}  // namespace rpc
