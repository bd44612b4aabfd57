/*
 * Speaks HTTP/2 over one TLS connection, leaving the order and content of frames to the caller.
 * Outgoing bytes are built by the frame helpers and the HPACK encoder, then written by send().
 * Incoming bytes collect in a buffer from which next() cuts whole frames, and decode() turns a
 * header block into fields. Both HPACK coders carry state across the connection, so header blocks
 * have to be sent and decoded in the order they were produced.
 */
#include "tests/sentrel/h2_client.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/sentrel/harness.h"

namespace sentrel_test {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Going through unsigned char prevents sign extension: a byte of 0x80 or more would otherwise set
// all the higher bits. The caller ensures that four bytes exist at `at`.
uint32_t be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

// A GOAWAY payload starts with the last stream id, so its code sits at offset 4; RST_STREAM has
// nothing but the code. Other types and short payloads give 0xffffffff.
uint32_t Frame::errorCode() const {
  if (type == kGoAway && payload.size() >= 8) return be32(payload, 4);
  if (type == kRstStream && payload.size() >= 4) return be32(payload, 0);
  return ~0u;
}

// The nine-byte header holds a 24-bit length, type, flags and a 32-bit stream id, all big-endian.
// A 300-byte payload gets the length bytes 00 01 2c. Nothing is validated, so a test can build
// malformed frames.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>(n >> 16 & 0xff);
  f += static_cast<char>(n >> 8 & 0xff);
  f += static_cast<char>(n & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift & 0xff);
  return f + payload;
}

std::string u32Frame(uint8_t type, uint32_t stream, uint32_t value) {
  std::string p;
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>(value >> shift & 0xff);
  return frame(type, 0, stream, p);
}

H2Client::H2Client(int port) {
  // A server that closes on a flood makes the next write fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // Created before connecting, so the destructor has valid coders to delete even when the
  // constructor returns early.
  nghttp2_hd_deflate_new(&deflater_, 4096);
  nghttp2_hd_inflate_new(&inflater_);
  fd_ = connectTo(port);
  if (fd_ < 0) return;
  timeval tv{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ctx_ = SSL_CTX_new(TLS_client_method());
  // ALPN's wire form puts a length byte before each name; the 3 passed below leaves out the
  // literal's terminating NUL.
  static const unsigned char kAlpn[] = "\x02h2";
  SSL_CTX_set_alpn_protos(ctx_, kAlpn, 3);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd_);
  // ssl_ is set after the handshake succeeds, so a failure leaves it null: ok() is then false, and
  // send() and next() return at once.
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
  send(std::string(kPreface) + frame(kSettings, 0, 0, ""));
}

H2Client::~H2Client() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  nghttp2_hd_deflate_del(deflater_);
  nghttp2_hd_inflate_del(inflater_);
}

std::string H2Client::alpn() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

bool H2Client::send(const std::string& bytes) {
  if (!ssl_) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    // SSL_write takes an int length, so each call is capped at 1 MiB and the loop advances by what
    // was accepted.
    int n = SSL_write(ssl_, bytes.data() + off, static_cast<int>(std::min<size_t>(bytes.size() - off, 1 << 20)));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Encoding may add entries to the deflater's dynamic table. A block that is built but never sent
// can therefore leave the server unable to decode later ones correctly.
std::string H2Client::block(const Fields& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string H2Client::request(uint32_t stream, const std::string& method, const std::string& path, bool endStream,
                              const Fields& extra) {
  Fields f = {{":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path},
              {"x-sentrel-token", "tok"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return frame(kHeaders, static_cast<uint8_t>(kEndHeaders | (endStream ? kEndStream : 0)), stream, block(f));
}

std::optional<Frame> H2Client::next() {
  if (!ssl_) return std::nullopt;
  for (;;) {
    if (in_.size() >= 9) {
      const size_t len = static_cast<size_t>(static_cast<unsigned char>(in_[0])) << 16 |
                         static_cast<size_t>(static_cast<unsigned char>(in_[1])) << 8 |
                         static_cast<unsigned char>(in_[2]);
      // A frame may arrive split over several reads, or several in one; bytes beyond 9 + len stay
      // in in_ for the next call.
      if (in_.size() >= 9 + len) {
        Frame f;
        f.type = static_cast<uint8_t>(in_[3]);
        f.flags = static_cast<uint8_t>(in_[4]);
        // The top bit of the stream field is reserved and not part of the id.
        f.stream = be32(in_, 5) & 0x7fffffff;
        f.payload = in_.substr(9, len);
        in_.erase(0, 9 + len);
        return f;
      }
    }
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    in_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<Frame> H2Client::goAwayThenEnd() {
  std::optional<Frame> away;
  // Later GOAWAY frames replace earlier ones, so the last one is returned.
  while (auto f = next())
    if (f->type == kGoAway) away = f;
  return away;
}

Fields H2Client::decode(const Frame& f) {
  Fields out;
  std::string block = f.payload;
  size_t off = 0;
  if (f.flags & 0x8) off = 1 + static_cast<unsigned char>(block[0]);  // padded
  if (f.flags & 0x20) off += 5;                                       // priority
  const uint8_t* p = reinterpret_cast<const uint8_t*>(block.data()) + off;
  size_t left = block.size() - off;
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // The final 1 says the block is complete in this input. A call emits at most one field, hence
    // the loop.
    ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, p, left, 1);
    if (n < 0) break;
    p += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT)
      out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                       std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      // Readies the inflater for the next header block while keeping its dynamic table.
      nghttp2_hd_inflate_end_headers(inflater_);
      break;
    }
    if (n == 0 && left == 0) break;
  }
  return out;
}

// Names are compared exactly, case included, and the first match wins when a field repeats.
std::string fieldOf(const Fields& fields, const std::string& name) {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return "";
}

}  // namespace sentrel_test
