#include "sentrel/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace sentrel {

namespace asio = boost::asio;

// OpenSSL's way to the socket: reads and writes that never block, on the descriptor the stream's
// socket has at the time of the call.
struct TlsSocketBio {
  static TlsStream& stream(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

  // The socket's descriptor now, or -1 (the failure noted) once it was closed.
  static int descriptor(TlsStream& s) {
    const int fd = s.sock_.socket().native_handle();
    if (fd < 0) s.lastErrno_ = EBADF;
    return fd;
  }

  // A call that failed: a retry later when the socket was only not ready, else the failure noted.
  static int failed(BIO* b, TlsStream& s, bool reading) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (reading) BIO_set_retry_read(b);
      else BIO_set_retry_write(b);
    } else {
      s.lastErrno_ = errno;
    }
    return 0;
  }

  static int read(BIO* b, char* out, size_t len, size_t* got) {
    BIO_clear_retry_flags(b);
    TlsStream& s = stream(b);
    const int fd = descriptor(s);
    if (fd < 0) return 0;
    const ssize_t r = ::recv(fd, out, len, MSG_DONTWAIT);
    if (r < 0) return failed(b, s, true);
    if (r == 0) {
      s.peerClosed_ = true;
      return 0;
    }
    *got = static_cast<size_t>(r);
    return 1;
  }

  static int write(BIO* b, const char* data, size_t len, size_t* put) {
    BIO_clear_retry_flags(b);
    TlsStream& s = stream(b);
    const int fd = descriptor(s);
    if (fd < 0) return 0;
    // A record with more of the same write behind it waits for them in the socket (MSG_MORE):
    // the kernel then sends full segments and wakes the client once, not once per record.
    const ssize_t r = ::send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL | (s.moreToWrite_ ? MSG_MORE : 0));
    if (r < 0) return failed(b, s, false);
    *put = static_cast<size_t>(r);
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH: return 1;  // every write went to the socket already
      case BIO_CTRL_EOF: return stream(b).peerClosed_ ? 1 : 0;
      default: return 0;
    }
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "client socket");
      if (bm == nullptr) return bm;
      BIO_meth_set_read_ex(bm, read);
      BIO_meth_set_write_ex(bm, write);
      BIO_meth_set_ctrl(bm, ctrl);
      return bm;
    }();
    return m;
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket s, SSL_CTX* ctx) : sock_(std::move(s)) {
  BIO_METHOD* method = TlsSocketBio::method();
  ssl_ = method ? SSL_new(ctx) : nullptr;
  BIO* bio = ssl_ ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  // A write may end after a record; its retry may come from another address; and the record
  // buffers go back to OpenSSL's pool between records.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // One read takes what the socket holds, not one record's header and then its body.
  SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

std::string_view TlsStream::alpn() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return p ? std::string_view(reinterpret_cast<const char*>(p), len) : std::string_view();
}

void TlsStream::judge(int rv, error_code& ec, Want& want) {
  switch (SSL_get_error(ssl_, rv)) {
    case SSL_ERROR_WANT_READ: {
      // The read that found the socket empty took a record buffer (16 KB); a connection keeps
      // none while it waits, in a handshake too, unless it holds part of a record.
      [[maybe_unused]] const int freed = SSL_free_buffers(ssl_);
      want = Want::kRead;
      return;
    }
    case SSL_ERROR_WANT_WRITE: want = Want::kWrite; return;
    case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; return;
    default: break;
  }
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (lastErrno_ != 0) ec = error_code(lastErrno_, boost::system::system_category());
  // A client that closes without saying so in TLS ends the stream as one that does: every
  // message read from it has a length of its own, so nothing is taken for complete that is not.
  else if (peerClosed_) ec = asio::error::eof;
  else if (err != 0) ec = error_code(static_cast<int>(err), asio::error::get_ssl_category());
  else ec = asio::ssl::error::stream_truncated;
}

size_t TlsStream::handshakeNow(error_code& ec, Want& want) {
  ERR_clear_error();
  const int rv = SSL_do_handshake(ssl_);
  if (rv != 1) judge(rv, ec, want);
  return 0;
}

size_t TlsStream::readStep(void* data, size_t n, error_code& ec, Want& want) {
  if (n == 0) return 0;
  ERR_clear_error();
  size_t got = 0;
  readWaits_ = Want::kRead;
  const int rv = SSL_read_ex(ssl_, data, n, &got);
  if (rv == 1) return got;
  judge(rv, ec, want);
  if (want != Want::kNothing) readWaits_ = want;
  return 0;
}

size_t TlsStream::writeStep(const void* data, size_t n, error_code& ec, Want& want) {
  size_t total = 0;
  while (total < n) {
    ERR_clear_error();
    size_t put = 0;
    moreToWrite_ = n - total > kRecordSize;
    const int rv = SSL_write_ex(ssl_, static_cast<const char*>(data) + total, n - total, &put);
    if (rv != 1) {
      judge(rv, ec, want);
      break;
    }
    total += put;
  }
  moreToWrite_ = false;
  return total;
}

template <class Step>
size_t TlsStream::withoutWaiting(Step step, error_code& ec) {
  ec = {};
  if (!open()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  Want want = Want::kNothing;
  const size_t done = step(ec, want);
  if (!ec && done == 0 && want != Want::kNothing) ec = asio::error::would_block;
  return done;
}

size_t TlsStream::readNow(void* data, size_t n, error_code& ec) {
  return withoutWaiting([&](error_code& e, Want& w) { return readStep(data, n, e, w); }, ec);
}

size_t TlsStream::writeNow(const void* data, size_t n, error_code& ec) {
  return withoutWaiting([&](error_code& e, Want& w) { return writeStep(data, n, e, w); }, ec);
}

}  // namespace sentrel
