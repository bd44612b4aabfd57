#include "rpc/post.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <memory>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "rpc/reply_reader.h"

// The exchange is blocking and runs on the calling thread: every wait is a poll(2) on the socket beside
// an eventfd that the stop token signals, bounded by the exchange's deadline. Only the reply's parser
// comes from Beast (reply_reader.cc; no Asio event loop), so this library is the same for every
// event-loop backend of the programs that link it.

namespace rpc {
namespace {

struct URLParts {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
};

errors::Result<URLParts> SplitURL(const std::string& url) {
  URLParts u;
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    u.tls = true;
    rest = url.substr(8);
  } else {
    return errors::Failf("unsupported protocol scheme in {}", url);
  }
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.target[0] == '?') u.target = "/" + u.target;
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  u.hostHeader = authority;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return errors::Failf("missing ']' in host");
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
  } else {
    u.host = authority;
  }
  if (u.host.empty()) return errors::Failf("no host in request URL");
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  return u;
}

// A field of the request must not be able to end its line: the request would carry fields or a body
// of someone else's making.
bool validField(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// The URL's host and target go into the request line and the Host field as they are: no spaces or
// control characters, which would split them.
bool validInRequestLine(const std::string& part) {
  for (unsigned char c : part) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

std::string systemText(int err) { return std::system_category().message(err); }

// Makes an eventfd readable, for whoever polls it.
void signalEvent(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Why a wait ended without its event.
enum class Abort { kNone, kTimeout, kCanceled };

// The deadline and the stop of one exchange, watched in every wait.
class Waits {
 public:
  Waits(std::optional<std::chrono::milliseconds> timeout, std::stop_token stop)
      : stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), onStop_(std::move(stop), Signal{stopEvent_.get()}) {
    if (timeout) deadline_ = std::chrono::steady_clock::now() + *timeout;
  }

  // True when `fd` is ready for `events`; false when the deadline passed or the stop came first
  // (aborted() says which).
  bool forFd(int fd, short events) {
    for (;;) {
      int waitMs = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return end(Abort::kTimeout);
        waitMs = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      }
      pollfd fds[2] = {{fd, events, 0}, {stopEvent_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, waitMs);
      if (n < 0 && errno != EINTR) return true;  // the next call on the socket tells what is wrong
      if (fds[1].revents != 0) return end(Abort::kCanceled);
      if (n > 0 && fds[0].revents != 0) return true;
    }
  }

  Abort aborted() const { return aborted_; }

 private:
  struct Signal {
    int fd;
    void operator()() const { signalEvent(fd); }
  };

  bool end(Abort why) {
    aborted_ = why;
    return false;
  }

  base::UniqueFd stopEvent_;
  std::stop_callback<Signal> onStop_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  Abort aborted_ = Abort::kNone;
};

// An error of the exchange; empty text when a wait was aborted (Waits::aborted() tells why).
struct Failure {
  std::string text;
};
template <class T>
using Step = std::expected<T, Failure>;
const Failure kAborted{};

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

Step<std::shared_ptr<Lookup>> resolve(const URLParts& u, Waits& waits) {
  auto lookup = std::make_shared<Lookup>();
  lookup->host = u.host;
  lookup->port = u.port;
  if (!lookup->done) return std::unexpected(Failure{systemText(errno)});
  unsigned char literal[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, u.host.c_str(), literal) == 1 || ::inet_pton(AF_INET6, u.host.c_str(), literal) == 1) {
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

// A non-blocking connection to the first address that takes it; the last address's error otherwise.
Step<base::UniqueFd> dial(const URLParts& u, Waits& waits) {
  auto lookup = resolve(u, waits);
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

// The reason OpenSSL gives for the last failure on this thread, or `fallback`.
std::string tlsReason(const std::string& fallback) {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  const char* reason = code != 0 ? ::ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(reason) : fallback;
}

// OpenSSL writes to its socket with write(2), which raises SIGPIPE when the peer has gone. The signal
// is held back on this thread for the exchange and taken away afterwards, so that it neither ends the
// process nor reaches anyone else.
class PipeSignalHold {
 public:
  PipeSignalHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalHold() {
    sigset_t pending;
    if (!sigismember(&old_, SIGPIPE) && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const timespec now{0, 0};
      (void)::sigtimedwait(&pipe_, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;

 private:
  sigset_t pipe_, old_;
};

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&::SSL_free)>;

// The bytes of the exchange: straight over the socket, or through TLS on it.
class Channel {
 public:
  Channel(base::UniqueFd sock, Waits& waits) : sock_(std::move(sock)), waits_(waits) {}

  // The TLS handshake; on failure the text is OpenSSL's reason.
  Step<void> startTls(const URLParts& u, bool verify) {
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
        ::SSL_set_tlsext_host_name(ssl_.get(), u.host.c_str()) != 1) {
      return std::unexpected(Failure{tlsReason("cannot set up TLS")});
    }
    if (verify) {
      // The certificate must name the host: as an address when the URL gives one, else as a DNS name.
      X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl_.get());
      const bool set = ::X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str()) == 1 ||
                       ::X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), u.host.size()) == 1;
      if (!set) return std::unexpected(Failure{tlsReason("cannot set the host to verify")});
    }
    ::ERR_clear_error();
    for (;;) {
      errno = 0;
      const int r = ::SSL_connect(ssl_.get());
      if (r == 1) return {};
      auto waited = waitFor(r, "TLS handshake");
      if (!waited) return std::unexpected(waited.error());
    }
  }

  Step<void> writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        ::ERR_clear_error();
        errno = 0;
        const int r = ::SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
        if (r <= 0) {
          auto waited = waitFor(r, "write");
          if (!waited) return std::unexpected(waited.error());
          continue;
        }
        n = r;
      } else {
        n = ::send(sock_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          if (!waits_.forFd(sock_.get(), POLLOUT)) return std::unexpected(kAborted);
          continue;
        }
        if (n < 0) return std::unexpected(Failure{systemText(errno)});
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Up to `size` bytes; 0 at the end of the stream.
  Step<size_t> readSome(char* into, size_t size) {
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
        if (kind == SSL_ERROR_SYSCALL && errno == 0) return 0;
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

 private:
  // After an OpenSSL call returned `r`: waits for what it needs, or tells its failure.
  Step<void> waitFor(int r, const char* what) {
    const int kind = ::SSL_get_error(ssl_.get(), r);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      if (!waits_.forFd(sock_.get(), kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return std::unexpected(kAborted);
      return {};
    }
    if (kind == SSL_ERROR_SYSCALL && errno != 0) return std::unexpected(Failure{systemText(errno)});
    return std::unexpected(Failure{tlsReason(std::string(what) + " failed")});
  }

  base::UniqueFd sock_;
  Waits& waits_;
  SslCtx ctx_{nullptr, &::SSL_CTX_free};
  Ssl ssl_{nullptr, &::SSL_free};
};

std::string requestText(const PostRequest& req, const URLParts& u) {
  std::string text = "POST " + u.target + " HTTP/1.1\r\nHost: " + u.hostHeader + "\r\n";
  for (const auto& [name, value] : req.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(req.body.size()) + "\r\n\r\n";
  text += req.body;
  return text;
}

}  // namespace

const errors::Error& ErrTimeout() {
  static const errors::Error e = errors::New("timeout exceeded while awaiting the reply");
  return e;
}

errors::Result<std::string> Post(const PostRequest& req, const ReplyCheck& check) {
  auto transportError = [&](const std::string& cause) { return errors::New("Post \"{}\": {}", req.url, cause); };
  auto parts = SplitURL(req.url);
  if (!parts) return errors::Fail(transportError(parts.error().message()));
  const URLParts& u = *parts;
  if (!validInRequestLine(u.target) || !validInRequestLine(u.hostHeader)) {
    return errors::Fail(transportError("invalid character in request URL"));
  }
  for (const auto& [name, value] : req.headers) {
    if (!validField(name, value)) return errors::Fail(transportError("invalid header field " + name));
  }
  if (req.stop.stop_requested()) return errors::Fail(errors::ErrCanceled(), "Post \"{}\"", req.url);

  Waits waits(req.timeout, req.stop);
  auto stopped = [&]() -> errors::Result<std::string> {
    if (waits.aborted() == Abort::kTimeout) return errors::Fail(ErrTimeout(), "Post \"{}\"", req.url);
    return errors::Fail(errors::ErrCanceled(), "Post \"{}\"", req.url);
  };
  auto failed = [&](const Failure& f, const std::string& prefix) -> errors::Result<std::string> {
    if (waits.aborted() != Abort::kNone) return stopped();
    return errors::Fail(transportError(prefix + f.text));
  };

  auto sock = dial(u, waits);
  if (!sock) return failed(sock.error(), "dial tcp " + u.hostHeader + ": ");
  PipeSignalHold quietPipe;
  Channel channel(std::move(*sock), waits);
  if (u.tls) {
    if (auto tls = channel.startTls(u, req.verify_tls); !tls) return failed(tls.error(), "tls: ");
  }
  if (auto sent = channel.writeAll(requestText(req, u)); !sent) return failed(sent.error(), "");
  auto body = ReadReply(
      [&](char* into, size_t size) -> std::expected<size_t, std::string> {
        auto n = channel.readSome(into, size);
        if (!n) return std::unexpected(std::move(n.error().text));
        return *n;
      },
      check, req.reply_limit);
  if (!body && body.error().refused) return errors::Fail(*body.error().refused);
  if (!body) return failed(Failure{body.error().text}, "");
  return std::move(*body);
}

}  // namespace rpc
