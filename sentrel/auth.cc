/*
 * Compares the request token, matches paths against patterns and converts paths between their
 * escaped, decoded and clean forms. The functions share no state and do not call one another, so
 * the order is up to the caller: pathAllowed and cleanPath take a path as it stands, and to them
 * "%2e%2e" is an ordinary segment until decodePath has run.
 */
#include "sentrel/auth.h"

#include "sentrel/pathmatch.h"

namespace sentrel {

bool validToken(std::string_view presented, std::string_view token) {
  // This also keeps presented[i] within bounds in the loop below.
  if (presented.size() != token.size()) return false;
  // Every byte pair is visited; the volatile accumulator keeps the compiler from stopping early.
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < token.size(); i++)
    acc = acc | static_cast<unsigned char>(presented[i] ^ token[i]);
  // Equal bytes XOR to 0 and OR never clears a bit, so one differing pair leaves `acc` nonzero.
  return acc == 0;
}

bool pathAllowed(std::string_view path, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return true;
  for (const auto& p : patterns) {
    auto m = matchPath(p, path);
    if (m && *m) return true;
  }
  return false;
}

std::optional<std::string> decodePath(std::string_view raw) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // In "/%4" the '%' is at 1 and 1 + 2 reaches the size 3, so a digit is missing.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Lexical cleaning of an absolute path ("/" is added in front of a relative one), segment by
  // segment into the result: ".." takes back the last segment kept.
  std::string out;
  out.reserve(p.size() + 1);
  std::string_view rest = p;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Each kept segment begins with its own '/', so cutting at the last one turns "/a/b" into
      // "/a". With nothing kept, ".." has no effect: "/../x" becomes "/x".
      if (!out.empty()) out.resize(out.rfind('/'));
      continue;
    }
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  // The loop skips the empty segment behind a trailing slash, so the slash is restored from the
  // input.
  if (p.back() == '/') out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127 too: 0xC3 gives 12 and 3,
  // "%C3".
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace sentrel
