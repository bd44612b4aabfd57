// Assistant version parsing and comparison on random triples of version texts.
//
// Input: three texts separated by NUL bytes. Properties: a text is comparable exactly when it parses;
// the order agrees with the parsed numbers compared lexicographically; it is reflexive, antisymmetric
// and transitive (a total preorder on the texts that parse).
#include <cstdint>
#include <string>
#include <tuple>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "liftwell/internal/assistant/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::splitFields(fuzz::asText(data, size), '\0');
  f.resize(3);
  const std::string &a = f[0], &b = f[1], &c = f[2];
  using assistant::CompareVersions;

  for (const std::string* x : {&a, &b, &c}) {
    assistant::ParsedVersion p;
    bool parses = assistant::parseVersion(*x, &p);
    auto self = CompareVersions(*x, *x);
    FUZZ_CHECK(self.comparable == parses, "comparable does not match whether the text parses");
    if (parses) {
      FUZZ_CHECK(self.order == 0, "a version is not equal to itself");
      FUZZ_CHECK(p.major >= 0 && p.minor >= 0 && p.patch >= 0, "a parsed number is negative");
    }
  }
  auto ab = CompareVersions(a, b), ba = CompareVersions(b, a);
  FUZZ_CHECK(ab.comparable == ba.comparable, "comparability is not symmetric");
  if (!ab.comparable) return 0;
  FUZZ_CHECK(ab.order == -ba.order, "the order is not antisymmetric");
  assistant::ParsedVersion pa, pb;
  assistant::parseVersion(a, &pa);
  assistant::parseVersion(b, &pb);
  auto ta = std::tie(pa.major, pa.minor, pa.patch), tb = std::tie(pb.major, pb.minor, pb.patch);
  FUZZ_CHECK(ab.order == (ta < tb ? -1 : ta > tb ? 1 : 0), "the order disagrees with the parsed numbers");

  auto bc = CompareVersions(b, c), ac = CompareVersions(a, c);
  if (bc.comparable) {
    FUZZ_CHECK(ac.comparable, "comparability is not transitive");
    if (ab.order <= 0 && bc.order <= 0) FUZZ_CHECK(ac.order <= 0, "the order is not transitive");
    if (ab.order >= 0 && bc.order >= 0) FUZZ_CHECK(ac.order >= 0, "the order is not transitive");
    if (ab.order == 0 && bc.order == 0) FUZZ_CHECK(ac.order == 0, "equality is not transitive");
  }
  return 0;
}
