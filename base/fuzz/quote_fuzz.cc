// Quoting ("%q") and the UTF-8 decoder under arbitrary bytes.
//
// Properties: the quoted form is a double-quoted string of valid UTF-8 with no control character;
// unquoting it gives back the input byte for byte; every rune the decoder accepts re-encodes to
// exactly the bytes it consumed (shortest form, a Unicode scalar value), and a rejected byte
// consumes one byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/utf8.h"
#include "fuzz/check.h"

namespace {

std::string encodeRune(uint32_t r) {
  std::string out;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads n lower-case hexadecimal digits at q[i]; nullopt when they are not there.
std::optional<uint32_t> readHex(std::string_view q, size_t i, size_t n) {
  if (i + n > q.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    int d = hexDigit(q[i + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The inverse of Quote: the escapes it writes, and nothing else.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    if (q[i] == '"') return std::nullopt;  // an unescaped quote inside
    if (q[i] != '\\') {
      out.push_back(q[i++]);
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    char e = q[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        auto v = readHex(q, i, 2);
        if (!v) return std::nullopt;
        out.push_back(static_cast<char>(*v));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        auto v = readHex(q, i, n);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        out += encodeRune(*v);
        i += n;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The decoder: accepted runes re-encode to the bytes consumed; rejected bytes consume one.
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    int32_t r = base::DecodeRune(text, i, &len);
    if (r < 0) {
      FUZZ_CHECK(len == 1, "a rejected byte must consume exactly one byte");
    } else {
      FUZZ_CHECK(r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF), "decoded a value that is not a scalar value");
      FUZZ_CHECK(len >= 1 && len <= 4 && i + len <= text.size(), "rune length out of range");
      FUZZ_CHECK(encodeRune(static_cast<uint32_t>(r)) == text.substr(i, len),
                 "decoded rune does not re-encode to the bytes consumed (overlong or wrong value)");
    }
    i += len;
  }

  std::string quoted = base::Quote(text);
  // Valid UTF-8 with no control character: what a terminal or log shows as it is.
  for (size_t i = 0; i < quoted.size();) {
    size_t len = 0;
    int32_t r = base::DecodeRune(quoted, i, &len);
    FUZZ_CHECK(r >= 0, "quoted text is not valid UTF-8");
    FUZZ_CHECK(r >= 0x20 && r != 0x7F && !(r >= 0x80 && r < 0xA0), "quoted text holds a control character");
    FUZZ_CHECK(r != 0x2028 && r != 0x2029, "quoted text holds a line or paragraph separator");
    i += len;
  }
  auto back = unquote(quoted);
  FUZZ_CHECK(back.has_value(), "quoted text does not unquote");
  FUZZ_CHECK(*back == text, "unquote(quote(x)) differs from x");
  return 0;
}
