// A queue of bytes that never moves the bytes it holds to make room: they are written at its back and
// taken from its front, wrapping around the end of its block. The block starts small (one short reply
// needs no more) and doubles as the bytes grow, up to the ring's limit; only a growth moves the bytes,
// once, to the start of the new block.
//
//   ByteRing r(64 * 1024);
//   size_t took = r.write(data, n);   // as much as fits under the limit
//   r.moveTo(out, r.size());          // appended to `out`, gone from the ring
//   r.release();                      // the block is freed
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace sentrel {

class ByteRing {
 public:
  /// The block is allocated on the first write; it grows to at most `limit` bytes.
  explicit ByteRing(size_t limit) : limit_(limit) {}
  ByteRing(ByteRing&&) noexcept = default;
  ByteRing& operator=(ByteRing&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// The block's size: what the ring holds in memory now.
  size_t capacity() const { return cap_; }
  size_t limit() const { return limit_; }
  /// What a write takes at most.
  size_t room() const { return limit_ - size_; }

  /// Appends the first min(n, room()) bytes of `data`, growing the block if they do not fit in it;
  /// returns how many it took.
  size_t write(const void* data, size_t n);
  /// Appends the first `n` bytes (at most size()) to `out` and drops them from the ring.
  void moveTo(std::string& out, size_t n);
  /// Drops everything and frees the block; the ring may be written again.
  void release();

 private:
  void grow(size_t need);

  std::unique_ptr<char[]> block_;
  size_t limit_ = 0;
  size_t cap_ = 0;
  size_t head_ = 0;  // where the front byte is
  size_t size_ = 0;
};

}  // namespace sentrel
