#include "sentrel/h2_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sentrel {

namespace {

// Every block starts with its size and kind; what the library gets follows, aligned as malloc's.
struct alignas(16) BlockHead {
  size_t size;
  bool mapped;
};

// Blocks from this size on are mapped: below it, a block shares pages with others anyway.
constexpr size_t kMapFrom = 16 * 1024;

size_t pageRounded(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

BlockHead* headOf(void* p) { return static_cast<BlockHead*>(p) - 1; }

void* allocate(size_t size, void*) {
  if (size > SIZE_MAX / 2) return nullptr;
  const size_t total = sizeof(BlockHead) + size;
  BlockHead* h;
  if (size >= kMapFrom) {
    void* m = ::mmap(nullptr, pageRounded(total), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    h = static_cast<BlockHead*>(m);
    h->mapped = true;
  } else {
    h = static_cast<BlockHead*>(std::malloc(total));
    if (h == nullptr) return nullptr;
    h->mapped = false;
  }
  h->size = size;
  return h + 1;
}

void release(void* p, void*) {
  if (p == nullptr) return;
  BlockHead* h = headOf(p);
  if (h->mapped) ::munmap(h, pageRounded(sizeof(BlockHead) + h->size));
  else std::free(h);
}

void* allocateZeroed(size_t n, size_t size, void* user) {
  if (size != 0 && n > SIZE_MAX / 2 / size) return nullptr;
  void* p = allocate(n * size, user);
  // Mapped pages are zero already, and writing them would back them with memory.
  if (p != nullptr && !headOf(p)->mapped) std::memset(p, 0, n * size);
  return p;
}

void* reallocate(void* p, size_t size, void* user) {
  if (p == nullptr) return allocate(size, user);
  BlockHead* h = headOf(p);
  if (!h->mapped && size < kMapFrom) {
    auto* moved = static_cast<BlockHead*>(std::realloc(h, sizeof(BlockHead) + size));
    if (moved == nullptr) return nullptr;
    moved->size = size;
    return moved + 1;
  }
  void* q = allocate(size, user);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(size, h->size));
  release(p, user);
  return q;
}

}  // namespace

nghttp2_mem* h2Memory() {
  static nghttp2_mem mem{nullptr, allocate, release, allocateZeroed, reallocate};
  return &mem;
}

}  // namespace sentrel
