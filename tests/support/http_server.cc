/*
 * Runs an HTTP/1.1 server inside the test process, with one accepting thread and one thread per
 * connection. Start makes certificates if TLS is asked for, binds and listens, and only then
 * launches the accept thread, which hands each socket to Serve. Serve loops over requests:
 * Connection buffers and splits the bytes, the handler answers through a ResponseWriter, and the
 * writer's count of announced and written bytes decides whether the socket is reused. The threads
 * share one state object; Stop wakes their network calls through an eventfd and socket shutdowns,
 * then joins them.
 */
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <thread>

namespace testsupport {
namespace {

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// matter too: tolower is undefined for most negative values, which a signed char holds for bytes
// above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the same characters, so it is valid only as long as the text behind s.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reports the oldest error in this thread's OpenSSL queue and then empties the queue, so that a
// later failure is not described by leftovers of this one.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// A code outside the list still gives a complete status line, such as "HTTP/1.1 304 Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// --- Certificates -------------------------------------------------------------------------------

struct KeyDel { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertDel { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyDel>;
using Cert = std::unique_ptr<X509, CertDel>;

// The context names subject and issuer because "hash" and "keyid" values are worked out from those
// certificates, so cert must already have its public key. X509_add_ext stores a copy, hence the
// free on either outcome.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer gives a self-signed certificate: its own subject becomes the issuer name and its
// own key signs. Pass issuer and issuer_key together, or name and signature would belong to
// different parties.
Cert MakeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // X.509 versions count from zero, so 2 means v3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok = ok && AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    ok = ok && AddExt(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    // Taken from the issuer's subject key identifier, which the ca branch above adds.
    ok = ok && AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return nullptr;
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's size, with 0 for failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// O_EXCL refuses a path that already exists, and mode 0600 limits the private key to its owner.
// The callback must return 1 for success, as the PEM_write functions do.
bool WritePem(const std::string& path, const std::function<int(FILE*)>& write) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  const bool ok = write(f) == 1;
  // fclose flushes the buffered text, so a full disk may show up only here. It is called first so
  // that the file is closed even when the callback failed.
  return (std::fclose(f) == 0) && ok;
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// --- Server state shared with connection threads -------------------------------------------------

struct HttpServer::Shared {
  // Connection threads call this without a lock, so a handler must cope with parallel calls.
  Handler handler;
  SSL_CTX* ssl_ctx = nullptr;
  int listen_fd = -1;
  int stop_fd = -1;  // eventfd, readable once stopping
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::mutex mu;
  struct Worker {
    std::thread thread;
    int fd = -1;
    // Set as the thread's last act, after Serve has given up mu, so the acceptor can join a
    // finished thread while it holds mu.
    std::atomic<bool> done{false};
  };
  // A list, because each thread keeps a pointer to its own done flag: nodes stay put when others
  // are erased or when Stop splices them out. Guarded by mu, as is the fd in each entry.
  std::list<Worker> workers;
  std::thread acceptor;

  ~Shared() {
    if (ssl_ctx != nullptr) SSL_CTX_free(ssl_ctx);
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

// One client connection, plain or TLS, with a read buffer.
class Connection {
 public:
  Connection(int fd, SSL* ssl, int stop_fd) : fd_(fd), ssl_(ssl), stop_fd_(stop_fd) {}

  // Reads until "\r\n\r\n"; false on end of input or error.
  bool ReadHead(std::string& head) {
    // Bytes after the blank line stay in buf_, since they begin the body or, if the client sends
    // ahead, the next request.
    while (true) {
      const auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return true;
      }
      // Tested only while the head is incomplete, so an endless header can take the buffer past 64
      // KiB by no more than one Fill of 16 KiB.
      if (buf_.size() > 64 * 1024) return false;
      if (!Fill()) return false;
    }
  }

  // Uses what ReadHead left over before reading more. With len 10 and 4 bytes buffered it calls
  // Fill until at least 6 more arrive; a surplus stays for the next request.
  bool ReadBody(uint64_t len, std::string& body) {
    while (buf_.size() < len) {
      if (!Fill()) return false;
    }
    body = buf_.substr(0, len);
    buf_.erase(0, len);
    return true;
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        // SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
        const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      } else {
        // MSG_NOSIGNAL turns the SIGPIPE for a vanished client into an ordinary error return.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
    }
    return true;
  }

  // Both branches pass explicit offsets, so the file's own position is neither used nor moved, and
  // one descriptor can serve several connections at once.
  bool WriteFile(int file, uint64_t offset, uint64_t len) {
    if (ssl_ == nullptr) {
      off_t off = static_cast<off_t>(offset);
      while (len > 0) {
        const ssize_t n = ::sendfile(fd_, file, &off, std::min<uint64_t>(len, 1 << 30));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before len bytes were sent, which counts as a failure because
        // the body is now short.
        if (n <= 0) return false;
        len -= static_cast<uint64_t>(n);
      }
      return true;
    }
    // TLS data is encrypted in this process, so the file passes through memory: 600 KiB takes
    // reads of up to 256, 256 and 88 KiB.
    std::vector<char> buf(256 * 1024);
    while (len > 0) {
      const ssize_t n = ::pread(file, buf.data(), std::min<uint64_t>(len, buf.size()), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (!WriteAll(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
      offset += static_cast<uint64_t>(n);
      len -= static_cast<uint64_t>(n);
    }
    return true;
  }

  // Waits up to `ms` (negative: forever); false when the peer closed or the server is stopping.
  bool Wait(int ms) {
    // POLLRDHUP rather than POLLIN, because a client that sends its next request early must not
    // look like one that left. The eventfd is never read, so once written it stays readable for
    // every waiting thread.
    pollfd p[2] = {{fd_, POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
      const int r = ::poll(p, 2, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return true;
      return false;
    }
  }

 private:
  bool Fill() {
    char tmp[16 * 1024];
    while (true) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_read(ssl_, tmp, sizeof tmp);
      } else {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  SSL* ssl_;
  int stop_fd_;
  std::string buf_;
};

// --- ResponseWriter ------------------------------------------------------------------------------

bool ResponseWriter::WriteHead(int status, const Headers& headers) {
  // Only the first head is sent; a repeated call just reports whether writing has failed so far.
  if (head_sent_) return !failed_;
  head_sent_ = true;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    if (EqualFold(k, "Content-Length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The value must be digits to its end: "12" announces 12 bytes, while "12x" announces
      // nothing, which makes Serve close the connection after the response.
      if (ec == std::errc() && p == v.data() + v.size()) announced_ = n;
    }
    if (EqualFold(k, "Connection") && EqualFold(v, "close")) close_after_ = true;
  }
  // 1xx, 204 and 304 have no body; HEAD neither.
  if (status == 204 || status == 304 || head_) announced_ = 0;
  out += "\r\n";
  if (!conn_.WriteAll(out)) failed_ = true;
  return !failed_;
}

bool ResponseWriter::Write(std::string_view data) {
  if (!head_sent_ || failed_) return false;
  // For HEAD the body is dropped and written_ stays 0, matching the announced_ of 0 set by
  // WriteHead, so the connection can be kept.
  if (head_ || data.empty()) return true;
  if (!conn_.WriteAll(data)) failed_ = true;
  written_ += data.size();
  return !failed_;
}

bool ResponseWriter::WriteFile(int fd, uint64_t offset, uint64_t len) {
  if (!head_sent_ || failed_) return false;
  if (head_ || len == 0) return true;
  if (!conn_.WriteFile(fd, offset, len)) failed_ = true;
  written_ += len;
  return !failed_;
}

// Callers must not pass a Content-Length of their own, or the head would carry two. For HEAD the
// header still gives the size of the body that is left out.
bool ResponseWriter::Reply(int status, Headers headers, std::string_view body) {
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  return WriteHead(status, headers) && Write(body);
}

// A negative duration waits without a time limit, as in poll.
bool ResponseWriter::Pause(std::chrono::milliseconds d) {
  return conn_.Wait(static_cast<int>(d.count()));
}

void ResponseWriter::WaitForClose() {
  close_after_ = true;
  conn_.Wait(-1);
}

// --- Server --------------------------------------------------------------------------------------

errors::Result<std::unique_ptr<HttpServer>> HttpServer::Start(Options options, Handler handler) {
  // From here on an early return destroys s, and its destructor undoes what was set up so far:
  // certificate directory, TLS context and descriptors.
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->shared_ = std::make_shared<Shared>();
  s->shared_->handler = std::move(handler);
  s->host_ = options.host;
  s->tls_ = options.tls;

  if (options.tls) {
    // OpenSSL writes with write(2), which raises SIGPIPE when a client has gone; the server wants the
    // EPIPE instead. Only a default disposition is changed: a process that chose its own keeps it.
    struct sigaction old{};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/test-server-tls-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name. cert_dir_ is set
    // only after success, so the destructor removes only a directory made here.
    if (mkdtemp(pattern.data()) == nullptr) return errors::Fail(errors::PathError("mkdtemp", pattern, errno));
    s->cert_dir_ = pattern;
    s->ca_file_ = pattern + "/ca.pem";
    s->cert_file_ = pattern + "/cert.pem";
    s->key_file_ = pattern + "/key.pem";

    Key ca_key(EVP_EC_gen("P-256"));
    Key key(EVP_EC_gen("P-256"));
    if (!ca_key || !key) return errors::Failf("cannot generate keys: {}", OpenSslError());
    // Clients trust the CA, and the server presents the second certificate, signed by it. The CA's
    // key is not written to disk; it is freed at the end of this block.
    Cert ca = MakeCert(ca_key.get(), "Forgewell test CA", 1, nullptr, nullptr, true);
    if (!ca) return errors::Failf("cannot make the CA certificate: {}", OpenSslError());
    Cert cert = MakeCert(key.get(), "localhost", 2, ca.get(), ca_key.get(), false);
    if (!cert) return errors::Failf("cannot make the server certificate: {}", OpenSslError());
    if (!WritePem(s->ca_file_, [&](FILE* f) { return PEM_write_X509(f, ca.get()); }) ||
        !WritePem(s->cert_file_, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }) ||
        !WritePem(s->key_file_, [&](FILE* f) {
          return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        })) {
      return errors::Failf("cannot write certificate files to {}", pattern);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return errors::Failf("cannot create TLS context: {}", OpenSslError());
    // Shared owns the context from here, so the error returns below release it too.
    s->shared_->ssl_ctx = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      return errors::Failf("cannot load the server certificate: {}", OpenSslError());
    }
  }

  // The host must be a numeric address: a colon selects IPv6, and inet_pton rejects names such as
  // "localhost".
  const bool v6 = options.host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::FromErrno(errno), "socket");
  s->shared_->listen_fd = fd;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(options.port));
    if (inet_pton(AF_INET6, options.host.c_str(), &a->sin6_addr) != 1) return errors::Failf("bad address {}", options.host);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(options.port));
    if (inet_pton(AF_INET, options.host.c_str(), &a->sin_addr) != 1) return errors::Failf("bad address {}", options.host);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return errors::Fail(errors::FromErrno(errno), "bind {} port {}", options.host, options.port);
  }
  if (::listen(fd, 128) != 0) return errors::Fail(errors::FromErrno(errno), "listen on {}", options.host);
  // With port 0 the system picks the port, so it is read back from the socket. getsockname takes
  // the buffer's capacity in len, which still holds the size used for bind.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  s->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  s->shared_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (s->shared_->stop_fd < 0) return errors::Fail(errors::FromErrno(errno), "eventfd");
  // The raw pointer stays valid because returning s moves only the unique_ptr, not the object. The
  // eventfd must exist by now, since the loop polls it from its first pass.
  s->shared_->acceptor = std::thread([srv = s.get()] { srv->AcceptLoop(); });
  return s;
}

HttpServer::~HttpServer() {
  Stop();
  if (!cert_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(cert_dir_, ec);
  }
}

std::string HttpServer::Url() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return std::string(tls_ ? "https" : "http") + "://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

int HttpServer::AcceptedConnections() const { return shared_->accepted.load(); }

void HttpServer::Stop() {
  // The exchange lets only the first call do the work, so the destructor may call Stop again after
  // an explicit one.
  if (!shared_ || shared_->stopping.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(shared_->stop_fd, &one, sizeof one);
  ::shutdown(shared_->listen_fd, SHUT_RDWR);
  // The acceptor goes first: once it has ended, no new worker can be added to the list.
  if (shared_->acceptor.joinable()) shared_->acceptor.join();
  std::list<Shared::Worker> workers;
  {
    std::lock_guard lock(shared_->mu);
    for (auto& w : shared_->workers) {
      // Unblocks a thread waiting in a socket read or write. The lock ensures that fd still
      // belongs to this connection, because Serve resets and closes it under the same lock.
      if (w.fd >= 0) ::shutdown(w.fd, SHUT_RDWR);
    }
    // Moved out so that the joins run without mu. Each thread needs mu in its finish step, so
    // joining while holding it would deadlock.
    workers.splice(workers.end(), shared_->workers);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void HttpServer::AcceptLoop() {
  Shared& sh = *shared_;
  while (!sh.stopping) {
    pollfd p[2] = {{sh.listen_fd, POLLIN, 0}, {sh.stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (sh.stopping || (p[1].revents & POLLIN)) return;
    const int fd = ::accept4(sh.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++sh.accepted;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held until the thread is stored in its entry. Even a very short connection cannot complete
    // before then, because its finish step waits for mu.
    std::lock_guard lock(sh.mu);
    if (sh.stopping) {
      ::close(fd);
      return;
    }
    // Join the threads of connections that have ended, so a long-running server does not pile them up.
    for (auto it = sh.workers.begin(); it != sh.workers.end();) {
      if (it->done) {
        it->thread.join();
        it = sh.workers.erase(it);
      } else {
        ++it;
      }
    }
    auto& w = sh.workers.emplace_back();
    w.fd = fd;
    w.thread = std::thread([this, fd, done = &w.done] {
      Serve(fd);
      done->store(true);
    });
  }
}

void HttpServer::Serve(int fd) {
  Shared& sh = *shared_;
  SSL* ssl = nullptr;
  // The entry's fd is cleared before the close, both under mu. Otherwise Stop could shut down a
  // number that the system had already given to a new connection.
  auto finish = [&] {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    std::lock_guard lock(sh.mu);
    for (auto& w : sh.workers) {
      if (w.fd == fd) w.fd = -1;
    }
    ::close(fd);
  };
  if (sh.ssl_ctx != nullptr) {
    ssl = SSL_new(sh.ssl_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      finish();
      return;
    }
  }
  Connection conn(fd, ssl, sh.stop_fd);
  while (!sh.stopping) {
    std::string head;
    if (!conn.ReadHead(head)) break;
    HttpRequest req;
    std::string_view rest(head);
    const auto line_end = rest.find("\r\n");
    std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
    // between them. A line with fewer than two spaces ends the connection without a reply.
    if (sp1 == std::string_view::npos || sp2 == sp1) break;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const auto q = req.target.find('?');
    // Without a "?", q is npos and the whole target becomes the path.
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    while (!rest.empty()) {
      const auto e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest.remove_prefix(e + 2);
      // The head ends in two line breaks, so each search finds one, and the empty line they leave
      // ends the loop.
      if (h.empty()) break;
      const auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(Trim(h.substr(0, colon))), std::string(Trim(h.substr(colon + 1))));
    }
    bool close_conn = false;
    if (auto c = req.Header("Connection"); c && EqualFold(*c, "close")) close_conn = true;
    if (auto te = req.Header("Transfer-Encoding")) {
      // Chunked request bodies are not needed by any client under test.
      ResponseWriter w(conn, false);
      w.Reply(501, {{"Connection", "close"}}, "chunked request bodies are not supported\n");
      // The body has not been read, so on a kept connection its bytes would be taken for the next
      // request.
      break;
    }
    if (auto cl = req.Header("Content-Length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      // A body over 64 MiB, or one that ends early, closes the connection without a reply.
      if (ec != std::errc() || n > (64u << 20) || !conn.ReadBody(n, req.body)) break;
    }
    ResponseWriter w(conn, req.method == "HEAD");
    sh.handler(req, w);
    if (!w.head_sent_) {
      w.Reply(500, {}, "handler sent no response\n");
    }
    // The connection is kept only when the client can tell where the body ended. With 10 bytes
    // announced and 4 written, it would take the first 6 bytes of the next response as body.
    if (w.failed_ || w.close_after_ || close_conn || !w.announced_ || w.written_ != *w.announced_) break;
  }
  finish();
}

}  // namespace testsupport
