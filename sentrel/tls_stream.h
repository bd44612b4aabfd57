// A client's TLS connection, with OpenSSL reading and writing the socket itself.
//
// Nothing is buffered on our side of OpenSSL: a connection that waits for its client holds the TLS
// state and no buffer (OpenSSL gives its record buffers back between records), where a stream over
// a pair of memory buffers holds both of them all the time, about 70 KB a connection. A read waits
// until the socket is readable and then lets OpenSSL read what is there; a write goes to the socket
// at once and waits only while the socket is full.
//
//   TlsStream s(std::move(accepted), ctx);
//   s.next_layer().expires_after(10s);           // the handshake's deadline
//   co_await s.async_handshake(token);
//   co_await s.async_read_some(buf, token);      // as on any stream
//
// A reader that hands every byte on at once (HTTP/2) can also wait for the connection to be
// readable and then take the bytes into a buffer that is not its own (readNow), so that a waiting
// connection holds no read buffer either.
//
// The socket is reached through the TimedSocket at every call: once its deadline or a shutdown has
// closed it, OpenSSL gets "bad descriptor", never a descriptor that was reused meanwhile.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/system/error_code.hpp>

#include "sentrel/timed_socket.h"

namespace sentrel {

class TlsStream {
 public:
  using executor_type = TimedSocket::executor_type;
  using next_layer_type = TimedSocket;
  using error_code = boost::system::error_code;

  /// A server's end of a connection; the handshake is still to be done. Throws when OpenSSL cannot
  /// make the connection's state (out of memory).
  TlsStream(boost::asio::ip::tcp::socket s, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }
  TimedSocket& next_layer() { return sock_; }
  SSL* native_handle() { return ssl_; }

  /// The protocol the client and we agreed on in ALPN ("" when none).
  std::string_view alpn() const;

  template <class Token>
  auto async_handshake(Token&& token) {
    return run([this](error_code& ec, Want& want) { return handshakeNow(ec, want); }, std::forward<Token>(token));
  }

  /// Waits for the socket first unless OpenSSL holds bytes already: a read that finds nothing
  /// would leave OpenSSL holding a record buffer for the whole wait.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b = firstOf(buffers);
    return run(
        [this, b, waited = false](error_code& ec, Want& want) mutable -> size_t {
          if (waitFirst(waited, want)) return 0;
          return readStep(b.data(), b.size(), ec, want);
        },
        std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return run(
        [this, buffers](error_code& ec, Want& want) {
          size_t total = 0;
          for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
               ++it) {
            boost::asio::const_buffer b = *it;
            const size_t n = writeStep(b.data(), b.size(), ec, want);
            total += n;
            if (ec || want != Want::kNothing || n < b.size()) break;
          }
          // What was written is reported; the caller comes back for the rest and waits then.
          if (total > 0 && want != Want::kNothing) want = Want::kNothing;
          return total;
        },
        std::forward<Token>(token));
  }

  /// Completes when readNow may find bytes: OpenSSL holds some already, or the socket is readable.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return run(
        [this, waited = false](error_code&, Want& want) mutable -> size_t {
          waitFirst(waited, want);
          return 0;
        },
        std::forward<Token>(token));
  }

  /// Reads what can be read without waiting: the count, or 0 with `ec` set (would_block when
  /// nothing is there yet, eof at the client's end, or the failure).
  size_t readNow(void* data, size_t n, error_code& ec);

  /// Whether OpenSSL holds bytes of the client's that readNow would return or decrypt. When it
  /// does not, the next read should wait for the socket (async_wait_readable) rather than try.
  bool pending() const { return SSL_has_pending(ssl_) == 1; }

  /// Writes what can be written without waiting: the count (maybe less than `n`; 0 with
  /// would_block when the socket is full), or 0 with the failure in `ec`.
  size_t writeNow(const void* data, size_t n, error_code& ec);

 private:
  enum class Want { kNothing, kRead, kWrite };
  friend struct TlsSocketBio;

  bool open() { return sock_.socket().is_open(); }
  // A read's first try: true (with what to wait for) when OpenSSL holds nothing, so the socket is
  // waited for before anything is read; once only per read.
  bool waitFirst(bool& waited, Want& want) {
    if (waited || pending()) return false;
    waited = true;
    want = readWaits_;
    return true;
  }
  size_t handshakeNow(error_code& ec, Want& want);
  size_t readStep(void* data, size_t n, error_code& ec, Want& want);
  size_t writeStep(const void* data, size_t n, error_code& ec, Want& want);
  // One step now, a wait for the socket reported as would_block.
  template <class Step>
  size_t withoutWaiting(Step step, error_code& ec);
  // What a call that returned `rv` <= 0 means: a wait, or the end with `ec`.
  void judge(int rv, error_code& ec, Want& want);

  template <class MutableBuffers>
  static boost::asio::mutable_buffer firstOf(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer(*it).size() > 0) return *it;
    return {};
  }

  // An operation: `attempt` is tried; it either finishes (with a count or an error), or says which
  // readiness of the socket it waits for, and is tried again once the socket has it. An operation
  // that finishes at its first try completes through the executor, never inside its initiation.
  template <class Attempt>
  struct Op {
    TlsStream& s;
    Attempt attempt;
    enum { kStart, kWaiting, kFinished } state = kStart;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t n = 0) {
      if (state == kFinished) return self.complete(ec, n);
      if (state == kWaiting && ec) return self.complete(ec, 0);
      Want want = Want::kNothing;
      ec = {};
      n = s.open() ? attempt(ec, want) : (ec = boost::asio::error::bad_descriptor, 0);
      if (!ec && want != Want::kNothing) {
        state = kWaiting;
        using tcp = boost::asio::ip::tcp;
        s.sock_.socket().async_wait(want == Want::kRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                                    std::move(self));
        return;
      }
      if (state == kStart) {
        state = kFinished;
        return boost::asio::post(s.get_executor(), boost::beast::bind_front_handler(std::move(self), ec, n));
      }
      self.complete(ec, n);
    }
  };

  template <class Attempt, class Token>
  auto run(Attempt attempt, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, size_t)>(Op<Attempt>{*this, std::move(attempt)},
                                                                       token, sock_.socket());
  }

  TimedSocket sock_;
  SSL* ssl_ = nullptr;
  // What the socket said last: its errno on a failure, and whether the client closed.
  int lastErrno_ = 0;
  bool peerClosed_ = false;
  // The largest record OpenSSL writes: a write with more than this left sends more records.
  static constexpr size_t kRecordSize = 16 * 1024;
  bool moreToWrite_ = false;
  // What the last read waits for: the socket to be readable, or, rarely (its answer to a key
  // update did not fit), writable.
  Want readWaits_ = Want::kRead;
};

}  // namespace sentrel
