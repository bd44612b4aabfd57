#include "sentrel/byte_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sentrel {

namespace {
// A block is never smaller than this: a short reply fits at once, and the first doublings are skipped.
constexpr size_t kFirstBlock = 1024;
}  // namespace

void ByteRing::grow(size_t need) {
  size_t cap = std::max(kFirstBlock, cap_ * 2);
  if (cap < need) cap = std::bit_ceil(need);
  cap = std::min(cap, limit_);
  auto block = std::make_unique_for_overwrite<char[]>(cap);
  // The bytes move once, to the start of the new block, in at most two pieces.
  const size_t first = std::min(size_, cap_ - head_);
  if (first > 0) std::memcpy(block.get(), block_.get() + head_, first);
  if (size_ > first) std::memcpy(block.get() + first, block_.get(), size_ - first);
  block_ = std::move(block);
  cap_ = cap;
  head_ = 0;
}

size_t ByteRing::write(const void* data, size_t n) {
  n = std::min(n, room());
  if (n == 0) return 0;
  if (size_ + n > cap_) grow(size_ + n);
  const char* p = static_cast<const char*>(data);
  // The back is where the bytes end, wrapped; it fills up to the block's end, then from its start.
  size_t back = head_ + size_;
  if (back >= cap_) back -= cap_;
  const size_t first = std::min(n, cap_ - back);
  std::memcpy(block_.get() + back, p, first);
  if (n > first) std::memcpy(block_.get(), p + first, n - first);
  size_ += n;
  return n;
}

void ByteRing::moveTo(std::string& out, size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  const size_t first = std::min(n, cap_ - head_);
  out.append(block_.get() + head_, first);
  if (n > first) out.append(block_.get(), n - first);
  size_ -= n;
  head_ += n;
  if (head_ >= cap_) head_ -= cap_;
  // An empty ring starts again at the block's start: the next bytes do not wrap needlessly.
  if (size_ == 0) head_ = 0;
}

void ByteRing::release() {
  block_.reset();
  cap_ = 0;
  head_ = 0;
  size_ = 0;
}

}  // namespace sentrel
