#include "sentrel/pathmatch.h"

#include <cstdint>

namespace sentrel {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence; an invalid one reads as kRuneError of length 1, so a stray byte in a
// path still counts as exactly one character for "?" and classes.
char32_t decodeRune(std::string_view s, size_t& n) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  n = 1;
  if (s.empty()) return kRuneError;
  uint8_t c = b(0);
  if (c < 0x80) return c;
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || s.size() < len) return kRuneError;
  char32_t r = c & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; i++) {
    if ((b(i) & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b(i) & 0x3F);
  }
  if ((len == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)))
    return kRuneError;
  n = len;
  return r;
}

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the literal chunk up to the next star outside a class.
Chunk scanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (ch == '[') {
      inrange = true;
    } else if (ch == ']') {
      inrange = false;
    } else if (ch == '*' && !inrange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One character of a class, with its escape; malformed when missing, "-" or "]", or the last byte.
errors::Result<char32_t> getEsc(std::string_view& chunk) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return errors::Fail(errBadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return errors::Fail(errBadPattern());
  }
  size_t n;
  char32_t r = decodeRune(chunk, n);
  if (r == kRuneError && n == 1 && static_cast<uint8_t>(chunk[0]) >= 0x80) return errors::Fail(errBadPattern());
  chunk.remove_prefix(n);
  if (chunk.empty()) return errors::Fail(errBadPattern());
  return r;
}

struct ChunkMatch {
  std::string_view rest;
  bool ok = false;
};

// Matches `chunk` at the start of `s`. After a mismatch it keeps walking the chunk without
// reading `s`, so that a malformed chunk is reported whatever the path.
errors::Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n;
          r = decodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = getEsc(chunk);
          if (!lo) return errors::Fail(lo.error());
          char32_t hi = *lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = getEsc(chunk);
            if (!h) return errors::Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          nrange++;
        }
        // A class never matches the separator, as no other wildcard does.
        if (match == negated || r == U'/') failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n;
          decodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return errors::Fail(errBadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return ChunkMatch{};
  return ChunkMatch{s, true};
}

}  // namespace

const errors::Error& errBadPattern() {
  static const errors::Error err = errors::New("syntax error in pattern");
  return err;
}

errors::Result<bool> matchPath(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    auto m = matchChunk(c.chunk, name);
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return errors::Fail(m.error());
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        auto t = matchChunk(c.chunk, name.substr(i + 1));
        if (!t) return errors::Fail(t.error());
        if (t->ok) {
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match: still report a malformed remainder.
    while (!pattern.empty()) {
      Chunk r = scanChunk(pattern);
      pattern = r.rest;
      if (auto e = matchChunk(r.chunk, ""); !e) return errors::Fail(e.error());
    }
    return false;
  }
  return name.empty();
}

}  // namespace sentrel
