// Request paths through the gate's pieces: percent-decoding, cleaning, escaping and the allow-list.
//
// Input: an allow-list pattern, a NUL byte, then a raw request path.
// Properties: escaping a decoded path and decoding it again gives it back; the clean form begins with
// "/", holds no empty, "." or ".." segment, and cleaning it again changes nothing; a path a pattern
// admits has as many segments as the pattern (no wildcard crosses "/"), and for patterns made only of
// literals, "*" and "?" the matcher agrees with fnmatch(FNM_PATHNAME).
#include <fnmatch.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "sentrel/auth.h"
#include "sentrel/pathmatch.h"

namespace {

size_t slashes(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '/')); }

void checkClean(std::string_view path) {
  std::string c = sentrel::cleanPath(path);
  FUZZ_CHECK(!c.empty() && c.front() == '/', "clean path does not begin with /");
  FUZZ_CHECK(c.find("//") == std::string::npos, "clean path holds an empty segment");
  std::string_view rest(c);
  while (!rest.empty()) {
    rest.remove_prefix(1);
    std::string_view seg = rest.substr(0, rest.find('/'));
    FUZZ_CHECK(seg != "." && seg != "..", "clean path holds a dot segment");
    rest.remove_prefix(seg.size());
  }
  FUZZ_CHECK(sentrel::cleanPath(c) == c, "cleaning is not idempotent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  size_t sep = text.find('\0');
  if (sep == std::string_view::npos) return 0;
  std::string pattern(text.substr(0, sep));
  std::string_view raw = text.substr(sep + 1);

  auto decoded = sentrel::decodePath(raw);
  if (raw.find('%') == std::string_view::npos) {
    FUZZ_CHECK(decoded && *decoded == raw, "a path without escapes must decode to itself");
  }
  if (!decoded) return 0;
  FUZZ_CHECK(decoded->size() <= raw.size(), "decoding made the path longer");

  std::string escaped = sentrel::escapePath(*decoded);
  auto again = sentrel::decodePath(escaped);
  FUZZ_CHECK(again && *again == *decoded, "decode(escape(p)) differs from p");
  checkClean(raw);
  checkClean(*decoded);

  auto m = sentrel::matchPath(pattern, *decoded);
  bool allowed = sentrel::pathAllowed(*decoded, {pattern});
  FUZZ_CHECK(allowed == (m && *m), "pathAllowed disagrees with matchPath");
  if (m && *m) {
    // No wildcard crosses "/": an admitted path has the pattern's segments. A slash inside a class
    // or quoted by a backslash still stands for one "/" of the path.
    FUZZ_CHECK(slashes(*decoded) <= slashes(pattern), "an admitted path has more segments than the pattern");
  }
  // fnmatch in the C locale reads bytes where matchPath reads UTF-8 characters: compare on ASCII only.
  auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
  };
  bool simple = pattern.find_first_of("[\\") == std::string::npos && ascii(pattern) && ascii(*decoded);
  if (simple) {
    FUZZ_CHECK(m.has_value(), "a pattern of literals, * and ? was called malformed");
    bool ref = ::fnmatch(pattern.c_str(), decoded->c_str(), FNM_PATHNAME) == 0;
    FUZZ_CHECK(*m == ref, "matchPath disagrees with fnmatch(FNM_PATHNAME)");
    if (*m) FUZZ_CHECK(slashes(*decoded) == slashes(pattern), "an admitted path left the pattern's segments");
  }
  return 0;
}
