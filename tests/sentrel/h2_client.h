// A raw HTTP/2 client for sentrel's tests: TLS with ALPN "h2", frames written byte by byte as the
// test says (hostile ones included), header blocks encoded and decoded with nghttp2's HPACK coder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct nghttp2_hd_deflater nghttp2_hd_deflater;
typedef struct nghttp2_hd_inflater nghttp2_hd_inflater;

namespace sentrel_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum FrameFlag : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum H2Error : uint32_t {
  kNoError = 0,
  kProtocolError = 1,
  kFlowControlError = 3,
  kStreamClosed = 5,
  kRefusedStream = 7,
  kCompressionError = 9,
  kCancel = 8,
  kEnhanceYourCalm = 11,
};

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
  /// GOAWAY and RST_STREAM: the error code.
  uint32_t errorCode() const;
};

/// One frame's bytes.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
/// RST_STREAM, WINDOW_UPDATE: a 32-bit payload.
std::string u32Frame(uint8_t type, uint32_t stream, uint32_t value);

class H2Client {
 public:
  /// Connects to 127.0.0.1:port, offers `alpn` (wire form, default h2 only) and sends the
  /// connection preface with an empty SETTINGS frame.
  explicit H2Client(int port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  /// The protocol the server chose.
  std::string alpn() const;

  bool send(const std::string& bytes);
  /// A header block (HPACK) for `fields`, in order.
  std::string block(const Fields& fields);
  /// A GET/POST request's HEADERS frame on `stream` with the token.
  std::string request(uint32_t stream, const std::string& method, const std::string& path, bool endStream,
                      const Fields& extra = {});

  /// The next frame; nullopt when the connection ended (or 20 s passed).
  std::optional<Frame> next();
  /// Reads frames until one satisfies `pred` (returned) or the connection ends (nullopt).
  template <class Pred>
  std::optional<Frame> until(Pred pred) {
    while (auto f = next())
      if (pred(*f)) return f;
    return std::nullopt;
  }
  /// Reads until the connection ends; returns the GOAWAY seen, if any.
  std::optional<Frame> goAwayThenEnd();
  /// The fields of a HEADERS frame's block (one frame, END_HEADERS).
  Fields decode(const Frame& f);

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

/// The value of `name` among `fields`, "" when absent.
std::string fieldOf(const Fields& fields, const std::string& name);

}  // namespace sentrel_test
