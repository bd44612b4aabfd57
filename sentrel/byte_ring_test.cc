#include "sentrel/byte_ring.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace sentrel {
namespace {

// Bytes that differ from their neighbours, so that a byte out of place shows.
std::string pattern(size_t n, size_t from) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

// Random writes and takes against a plain string: the ring gives back exactly what it took, in
// order, takes what fits under its limit, and its block stays within the limit and holds its bytes
// (wrapped around its end, grown while wrapped, emptied and written again).
TEST(ByteRing, GivesBackWhatItTookInOrder) {
  struct Case {
    size_t limit, maxWrite, maxTake;
  };
  const Case cases[] = {
      {64 * 1024, 20000, 16384},  // a reply's bound, the relay's pieces, DATA frames
      {5000, 3000, 700},          // a limit that is no power of two, takes smaller than writes
      {1024, 1500, 1500},         // writes beyond the limit
      {3000, 1, 1},               // byte by byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    ByteRing ring(c.limit);
    std::mt19937 rng(static_cast<unsigned>(c.limit));
    std::string model;
    size_t written = 0;
    std::string out;
    for (int op = 0; op < 3000; op++) {
      if (rng() % 2 == 0) {
        const size_t n = rng() % (c.maxWrite + 1);
        const std::string bytes = pattern(n, written);
        const size_t took = ring.write(bytes.data(), n);
        ASSERT_EQ(took, std::min(n, c.limit - model.size()));
        model += bytes.substr(0, took);
        written += took;
      } else {
        const size_t n = std::min<size_t>(rng() % (c.maxTake + 1), model.size());
        out.clear();
        ring.moveTo(out, n);
        ASSERT_EQ(out, model.substr(0, n));
        model.erase(0, n);
      }
      ASSERT_EQ(ring.size(), model.size());
      ASSERT_EQ(ring.room(), c.limit - model.size());
      ASSERT_LE(ring.capacity(), c.limit);
      ASSERT_GE(ring.capacity(), ring.size());
    }
    out.clear();
    ring.moveTo(out, ring.size());
    EXPECT_EQ(out, model);
    EXPECT_TRUE(ring.empty());
  }
}

// A ring holds no more memory than its bytes need: short replies keep a small block, and the block
// grows by doubling, not straight to the limit.
TEST(ByteRing, BlockFollowsTheBytes) {
  const size_t kLimit = 64 * 1024;
  for (size_t reply : {1u, 100u, 1000u, 1024u, 1500u, 5000u, 40000u}) {
    SCOPED_TRACE("reply " + std::to_string(reply));
    ByteRing ring(kLimit);
    EXPECT_EQ(ring.capacity(), 0u);
    const std::string bytes = pattern(reply, 0);
    // Written in small pieces, as a slow child would.
    for (size_t at = 0; at < reply; at += 100) {
      const size_t n = std::min<size_t>(100, reply - at);
      ASSERT_EQ(ring.write(bytes.data() + at, n), n);
      EXPECT_LE(ring.capacity(), std::max<size_t>(1024, 2 * ring.size()));
    }
    std::string out;
    ring.moveTo(out, reply);
    EXPECT_EQ(out, bytes);
  }
}

// At its limit the ring takes nothing; what leaves makes room again, and the bytes written into that
// room (at the block's start, behind the front) come out after the older ones.
TEST(ByteRing, FullRingTakesNothingUntilBytesLeave) {
  ByteRing ring(4096);
  const std::string bytes = pattern(6000, 0);
  ASSERT_EQ(ring.write(bytes.data(), 6000), 4096u);
  EXPECT_EQ(ring.write(bytes.data() + 4096, 1), 0u);
  EXPECT_EQ(ring.room(), 0u);
  std::string out;
  ring.moveTo(out, 1000);
  EXPECT_EQ(ring.write(bytes.data() + 4096, 1904), 1000u);
  EXPECT_EQ(ring.capacity(), 4096u);
  ring.moveTo(out, ring.size());
  EXPECT_EQ(out, bytes.substr(0, 5096));
}

// A released ring holds no block and serves again from an empty state.
TEST(ByteRing, ReleaseFreesTheBlock) {
  ByteRing ring(64 * 1024);
  const std::string bytes = pattern(30000, 7);
  ASSERT_EQ(ring.write(bytes.data(), bytes.size()), bytes.size());
  std::string out;
  ring.moveTo(out, 100);
  ring.release();
  EXPECT_EQ(ring.capacity(), 0u);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.room(), 64u * 1024);
  ASSERT_EQ(ring.write(bytes.data(), 10), 10u);
  out.clear();
  ring.moveTo(out, 10);
  EXPECT_EQ(out, bytes.substr(0, 10));
}

}  // namespace
}  // namespace sentrel
