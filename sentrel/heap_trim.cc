/*
 * Trims the heap as connections end, then restarts the peak from those still open.
 */
#include "sentrel/heap_trim.h"

#include <malloc.h>

namespace sentrel {

void HeapTrim::closed(size_t open) {
  if (peak_ < kBurst || open > peak_ / 4) return;
  malloc_trim(0);
  peak_ = open;
}

}  // namespace sentrel
