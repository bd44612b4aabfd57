#include "sentrel/header_budget.h"

#include <iterator>
#include <vector>

namespace sentrel {

HeaderBudget::Handle HeaderBudget::open(std::function<void()> shed) {
  if (spare_.empty()) return entries_.insert(entries_.end(), Entry{0, std::move(shed), false});
  entries_.splice(entries_.end(), spare_, spare_.begin());
  Handle h = std::prev(entries_.end());
  *h = Entry{0, std::move(shed), false};
  return h;
}

void HeaderBudget::grow(Handle h, size_t bytes) {
  if (h->shedDone) return;
  total_ = total_ - h->bytes + bytes;
  h->bytes = bytes;
  // Closing a connection may run code that touches the budget; collect first, close after.
  std::vector<std::function<void()>> toShed;
  for (auto it = entries_.begin(); total_ > limit_ && it != entries_.end(); ++it) {
    if (it == h || it->shedDone) continue;
    total_ -= it->bytes;
    it->bytes = 0;
    it->shedDone = true;
    shedCount_++;
    toShed.push_back(it->shed);
  }
  for (auto& f : toShed)
    if (f) f();
}

void HeaderBudget::close(Handle h) {
  total_ -= h->bytes;
  if (spare_.size() >= kSpare) {
    entries_.erase(h);
    return;
  }
  h->shed = nullptr;  // what it captured is not kept alive
  spare_.splice(spare_.begin(), entries_, h);
}

}  // namespace sentrel
