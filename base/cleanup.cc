/*
 * Pops each item before running it, so a removal may itself add more removals.
 */
#include "base/cleanup.h"

namespace base {

void Cleanups::RunAll() {
  while (!items_.empty()) {
    Item item = std::move(items_.back());
    items_.pop_back();
    if (!item.removal) continue;
    auto st = item.removal();
    if (!st && warn_) warn_(item.what, st.error());
  }
}

}  // namespace base
