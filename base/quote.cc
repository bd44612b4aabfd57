/*
 * Turns arbitrary bytes into a double-quoted string in which control and hidden characters show as
 * escapes. Quote walks the text with DecodeRune, copies what IsPrintable accepts and writes the
 * rest as escapes, with AppendHex supplying the digits. Bytes that do not decode are escaped one
 * at a time, so malformed input still gives a result.
 */
#include "base/quote.h"

#include "base/utf8.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

namespace base {
namespace {

// Separators other than the ASCII space and invisible format characters are shown escaped, so that a
// quoted name never hides what it holds.
bool IsHiddenCodePoint(int32_t r) {
  if (r >= 0x80 && r <= 0xA0) return true;  // C1 controls and the no-break space
  switch (r) {
    case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2: case 0x1680: case 0x180E:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF: case 0x110BD: case 0x110CD: case 0xE0001:
      return true;
    default:
      break;
  }
  // The last test matches the final two code points of each plane: 0x1FFFE masked with 0xFFFE
  // gives 0xFFFE. The range from 0xF0000 needs no upper end, as DecodeRune returns nothing above
  // 0x10FFFF.
  return (r >= 0x0600 && r <= 0x0605) || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) ||
         (r >= 0xF0000) || (r >= 0xE0020 && r <= 0xE007F) || (r >= 0x1D173 && r <= 0x1D17A) ||
         (r & 0xFFFE) == 0xFFFE;
}

bool IsPrintable(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (IsHiddenCodePoint(r)) return false;
  // The C.UTF-8 locale knows which code points are assigned and printable.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without that locale, whatever passed the hidden list counts as printable, so accented letters
  // stay readable.
  if (utf8 == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the digits from the highest down, padded with zeros: 0xA0 with four digits is shifted by
// 12, 8, 4 and 0 and gives 00a0.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    int32_t r = DecodeRune(text, i, &len);
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      // Only one byte is skipped, so a valid character right after a bad byte is still found, and
      // a cut "\xe2\x82" gives two escapes.
      i += 1;
      continue;
    }
    // Both characters are printable, so they must be caught before IsPrintable, or a quote in the
    // text would look like the closing one.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(text.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
