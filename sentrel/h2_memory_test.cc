#include "sentrel/h2_memory.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace sentrel {
namespace {

// A block's bytes survive every move between the two kinds of block, in both directions, and a
// zeroed block reads as zero whichever kind it is.
TEST(H2Memory, BlocksKeepTheirBytesAcrossSizes) {
  nghttp2_mem* m = h2Memory();
  struct Case {
    size_t from, to;
  };
  const Case cases[] = {
      {100, 200},              // small to small
      {100, 40000},            // small to mapped
      {40000, 100},            // mapped to small
      {16 * 1024, 64 * 1024},  // mapped to mapped
      {16 * 1024 - 1, 16 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    auto* p = static_cast<unsigned char*>(m->malloc(c.from, m->mem_user_data));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < c.from; i++) p[i] = static_cast<unsigned char>(i * 7 + 1);
    auto* q = static_cast<unsigned char*>(m->realloc(p, c.to, m->mem_user_data));
    ASSERT_NE(q, nullptr);
    for (size_t i = 0; i < std::min(c.from, c.to); i++) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7 + 1)) << i;
    // The whole new size is usable.
    std::memset(q, 0xab, c.to);
    m->free(q, m->mem_user_data);
  }
  for (size_t n : {size_t{1}, size_t{4096}, size_t{16 * 1024}, size_t{100000}}) {
    // A block freed just before leaves no trace in a zeroed one of the same size.
    void* dirty = m->malloc(n, m->mem_user_data);
    std::memset(dirty, 0xff, n);
    m->free(dirty, m->mem_user_data);
    auto* z = static_cast<unsigned char*>(m->calloc(1, n, m->mem_user_data));
    ASSERT_NE(z, nullptr);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(z[i], 0) << n << " at " << i;
    m->free(z, m->mem_user_data);
  }
  EXPECT_EQ(m->calloc(SIZE_MAX / 2, 4, m->mem_user_data), nullptr);
  m->free(nullptr, m->mem_user_data);
}

}  // namespace
}  // namespace sentrel
