// The bound on what all unfinished request heads hold together.
//
// Each head may take up to the 1 MiB header limit (session cookies are large), and nobody is
// authenticated before the head is complete: without a common bound, a few hundred connections
// that never finish their heads would make sentrel hold hundreds of megabytes for anyone. Beyond
// the bound the oldest unfinished heads are shed (their connections closed), so that new clients
// are still served.
//
//   auto h = budget.open([&] { closeConnection(); });
//   budget.grow(h, buffer.capacity());   // after each read
//   budget.close(h);                     // the head is complete, or the connection ended
#pragma once

#include <cstddef>
#include <functional>
#include <list>

namespace sentrel {

class HeaderBudget {
 public:
  static constexpr size_t kDefaultLimit = 64u << 20;

  explicit HeaderBudget(size_t limit = kDefaultLimit) : limit_(limit) {}

  struct Entry {
    size_t bytes = 0;
    std::function<void()> shed;
    bool shedDone = false;
  };
  using Handle = std::list<Entry>::iterator;

  Handle open(std::function<void()> shed);
  /// The head of `h` now holds `bytes`; sheds the oldest others while the total is over the limit.
  void grow(Handle h, size_t bytes);
  void close(Handle h);
  size_t total() const { return total_; }
  /// The number of heads shed so far.
  size_t shed() const { return shedCount_; }

 private:
  size_t limit_;
  size_t total_ = 0;
  size_t shedCount_ = 0;
  std::list<Entry> entries_;  // oldest first
  // Entries of closed heads, kept for the next heads: a head then costs no allocation here.
  std::list<Entry> spare_;
  static constexpr size_t kSpare = 64;
};

}  // namespace sentrel
