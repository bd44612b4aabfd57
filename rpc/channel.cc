/*
 * Moves bytes over a non-blocking socket, through OpenSSL once startTls has set ssl_ and with
 * plain send and recv otherwise. Each operation is tried first; when it would block, the code
 * waits for the socket and tries again. TLS calls leave that decision to waitFor, which reads
 * OpenSSL's error queue and errno, so both are cleared before each TLS read or write.
 */
#include "rpc/channel.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace rpc {
namespace {

// The reason OpenSSL gives for the last failure on this thread, or `fallback`.
std::string tlsReason(const std::string& fallback) {
  // Takes the oldest queued code and drops the rest, so that they are not blamed for a later
  // failure.
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  const char* reason = code != 0 ? ::ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(reason) : fallback;
}

}  // namespace

PipeSignalHold::PipeSignalHold() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

PipeSignalHold::~PipeSignalHold() {
  sigset_t pending;
  // A SIGPIPE raised meanwhile must be taken before the old mask returns, or it would be delivered
  // then. If the caller had already blocked the signal, a pending one is left alone.
  if (!sigismember(&old_, SIGPIPE) && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    // A zero timeout makes sigtimedwait poll, so it cannot hang if the signal is already gone.
    const timespec now{0, 0};
    (void)::sigtimedwait(&pipe_, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Step<void> Channel::startTls(const PostEndpoint& to, bool verify) {
  ctx_.reset(::SSL_CTX_new(::TLS_client_method()));
  if (!ctx_) return std::unexpected(Failure{tlsReason("cannot make a TLS context")});
  ::SSL_CTX_set_options(ctx_.get(), SSL_OP_ALL);
  if (verify) {
    // OpenSSL's default paths follow SSL_CERT_FILE and SSL_CERT_DIR when they are set.
    ::SSL_CTX_set_default_verify_paths(ctx_.get());
    ::SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  }
  ssl_.reset(::SSL_new(ctx_.get()));
  if (!ssl_ || ::SSL_set_fd(ssl_.get(), sock_.get()) != 1 ||
      ::SSL_set_tlsext_host_name(ssl_.get(), to.host.c_str()) != 1) {
    return std::unexpected(Failure{tlsReason("cannot set up TLS")});
  }
  if (verify) {
    // The certificate must name the host: as an address when the URL gives one, else as a DNS name.
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl_.get());
    // The address form is tried first and fails for a name such as "example.com", which then goes
    // to the host check. The error that attempt may queue is cleared before the handshake.
    const bool set = ::X509_VERIFY_PARAM_set1_ip_asc(param, to.host.c_str()) == 1 ||
                     ::X509_VERIFY_PARAM_set1_host(param, to.host.c_str(), to.host.size()) == 1;
    if (!set) return std::unexpected(Failure{tlsReason("cannot set the host to verify")});
  }
  ::ERR_clear_error();
  for (;;) {
    // Lets waitFor tell a system error of this call from an old errno value.
    errno = 0;
    const int r = ::SSL_connect(ssl_.get());
    if (r == 1) return {};
    auto waited = waitFor(r, "TLS handshake");
    if (!waited) return std::unexpected(waited.error());
  }
}

Step<void> Channel::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n;
    if (ssl_) {
      ::ERR_clear_error();
      errno = 0;
      // SSL_write takes an int length, so one call is capped at 1 GiB. After a wait, data is
      // unchanged, and the retry passes the same buffer and length, as OpenSSL requires by
      // default.
      const int r = ::SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (r <= 0) {
        auto waited = waitFor(r, "write");
        if (!waited) return std::unexpected(waited.error());
        continue;
      }
      n = r;
    } else {
      // MSG_NOSIGNAL turns a closed peer into EPIPE, with no SIGPIPE on this path.
      n = ::send(sock_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!waits_.forFd(sock_.get(), POLLOUT)) return std::unexpected(kAborted);
        continue;
      }
      if (n < 0) return std::unexpected(Failure{systemText(errno)});
    }
    // Either call may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Step<size_t> Channel::readSome(char* into, size_t size) {
  for (;;) {
    if (ssl_) {
      ::ERR_clear_error();
      errno = 0;
      const int r = ::SSL_read(ssl_.get(), into, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (r > 0) return static_cast<size_t>(r);
      const int kind = ::SSL_get_error(ssl_.get(), r);
      // The peer's close_notify, or a close without one: the reply's parser judges whether the
      // reply was whole.
      if (kind == SSL_ERROR_ZERO_RETURN) return 0;
      // Some OpenSSL versions report a close without close_notify this way, others as the
      // unexpected-EOF reason tested next.
      if (kind == SSL_ERROR_SYSCALL && errno == 0) return 0;
      // Peeks rather than takes the code, so that for any other reason waitFor can still report
      // it.
      if (kind == SSL_ERROR_SSL && ERR_GET_REASON(::ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ::ERR_clear_error();
        return 0;
      }
      auto waited = waitFor(r, "read");
      if (!waited) return std::unexpected(waited.error());
      continue;
    }
    const ssize_t n = ::recv(sock_.get(), into, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(Failure{systemText(errno)});
    if (!waits_.forFd(sock_.get(), POLLIN)) return std::unexpected(kAborted);
  }
}

Step<void> Channel::waitFor(int r, const char* what) {
  const int kind = ::SSL_get_error(ssl_.get(), r);
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    // The direction comes from OpenSSL, not from the caller: a read may have to wait until the
    // socket is writable, and a write until it is readable.
    if (!waits_.forFd(sock_.get(), kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return std::unexpected(kAborted);
    return {};
  }
  if (kind == SSL_ERROR_SYSCALL && errno != 0) return std::unexpected(Failure{systemText(errno)});
  return std::unexpected(Failure{tlsReason(std::string(what) + " failed")});
}

}  // namespace rpc
