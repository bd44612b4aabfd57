// The bytes of a POST exchange: straight over the socket, or through TLS on it, every wait through
// the exchange's Waits.
#pragma once

#include <csignal>
#include <memory>
#include <string_view>

#include <openssl/ssl.h>

#include "base/files.h"
#include "rpc/exchange.h"
#include "rpc/url.h"

namespace rpc {

// OpenSSL writes to its socket with write(2), which raises SIGPIPE when the peer has gone. The signal
// is held back on this thread for the exchange and taken away afterwards, so that it neither ends the
// process nor reaches anyone else.
class PipeSignalHold {
 public:
  PipeSignalHold();
  ~PipeSignalHold();
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;

 private:
  sigset_t pipe_, old_;
};

class Channel {
 public:
  Channel(base::UniqueFd sock, Waits& waits) : sock_(std::move(sock)), waits_(waits) {}

  /// The TLS handshake; on failure the text is OpenSSL's reason. Trust: the system store, or
  /// SSL_CERT_FILE / SSL_CERT_DIR when set; the certificate must name the endpoint's host.
  Step<void> startTls(const PostEndpoint& to, bool verify);

  Step<void> writeAll(std::string_view data);

  /// Up to `size` bytes; 0 at the end of the stream.
  Step<size_t> readSome(char* into, size_t size);

 private:
  // After an OpenSSL call returned `r`: waits for what it needs, or tells its failure.
  Step<void> waitFor(int r, const char* what);

  using SslCtx = std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)>;
  using Ssl = std::unique_ptr<SSL, decltype(&::SSL_free)>;

  base::UniqueFd sock_;
  Waits& waits_;
  SslCtx ctx_{nullptr, &::SSL_CTX_free};
  Ssl ssl_{nullptr, &::SSL_free};
};

}  // namespace rpc
