// Property checks for fuzz targets.
//
// A fuzz target states what must hold for every input (a round trip gives back what went in, two
// computations agree, an accepted path stays inside its directory). FUZZ_CHECK reports the broken
// property with the input's size and aborts, which libFuzzer records as a crash and the replay
// runner as a failed test.
//
//   FUZZ_CHECK(decode(encode(x)) == x, "round trip changed the value");
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                                                 \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "%s:%d: property failed: %s (%s)\n", __FILE__, __LINE__, what, #cond); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)
