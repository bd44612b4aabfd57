// Where the frames of a client's HTTP/2 byte stream begin and end, found without decoding any of
// them: the session then meets a DATA frame's header only after sentrel has had a look at it.
//
// libnghttp2 keeps no record of a closed stream (that record would cost a connection tens of
// kilobytes) and so drops DATA on one without a word; the HTTP/2 rules make DATA after the client
// ended a stream a connection error. Only the frame headers are read here: the 24-byte connection
// preface is passed over, then each frame's 9-byte header, whose length says how much to pass over
// until the next one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace sentrel {

class H2FrameBounds {
 public:
  /// Follows `n` more bytes of the stream, up to the end of the first DATA frame header among
  /// them: returns the count taken, with that frame's stream in `dataStream` (else `n`, and
  /// `dataStream` -1).
  size_t scan(const uint8_t* data, size_t n, int32_t& dataStream) {
    dataStream = -1;
    size_t i = 0;
    while (i < n) {
      if (skip_ > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(skip_, n - i));
        skip_ -= k;
        i += k;
        continue;
      }
      head_[have_++] = data[i++];
      if (have_ < sizeof head_) continue;
      have_ = 0;
      skip_ = uint64_t{head_[0]} << 16 | uint64_t{head_[1]} << 8 | head_[2];
      if (head_[3] == kData) {
        dataStream = static_cast<int32_t>((uint32_t{head_[5]} & 0x7f) << 24 | uint32_t{head_[6]} << 16 |
                                          uint32_t{head_[7]} << 8 | head_[8]);
        return i;
      }
    }
    return i;
  }

 private:
  static constexpr uint8_t kData = 0;
  static constexpr uint64_t kPreface = 24;
  uint64_t skip_ = kPreface;
  uint8_t head_[9] = {};
  size_t have_ = 0;
};

}  // namespace sentrel
