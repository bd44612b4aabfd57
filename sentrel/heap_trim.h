// Gives the heap's free memory back to the system once a burst of connections has ended. The C
// library keeps freed memory for later otherwise, and after 1,000 TLS connections that is about
// 40 MB that a sidecar sitting idle again would hold for nothing.
#pragma once

#include <algorithm>
#include <cstddef>

namespace sentrel {

class HeapTrim {
 public:
  /// `open` connections, after one more opened.
  void opened(size_t open) { peak_ = std::max(peak_, open); }
  /// `open` connections, after one ended: trims when at most a quarter of a burst's peak is left.
  void closed(size_t open);

 private:
  // Fewer connections than this at once hold too little to be worth a trim.
  static constexpr size_t kBurst = 64;
  size_t peak_ = 0;
};

}  // namespace sentrel
