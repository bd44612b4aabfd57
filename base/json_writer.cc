/*
 * Appends JSON strings and float text to the caller's string, leaving what it already holds.
 * Strings are copied in runs, broken where something must be escaped. Both float writers deal with
 * NaN and the infinities first, write the sign themselves, take digits and exponent from
 * ShortestDecimal, and then choose AppendFixed or AppendExponent by their own ranges.
 */
#include "base/json_writer.h"

#include "base/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shortest round-trip digits and decimal exponent of a finite, non-negative value:
// v = 0.d1d2...dn x 10^(exp+1), that is d1.d2...dn x 10^exp.
struct Decimal {
  std::string digits;
  int exp = 0;
};

// Splits the scientific text: 1500 prints as "1.5e+03" and gives digits "15" and exp 3; zero
// prints as "0e+00" and gives "0" and 0.
Decimal ShortestDecimal(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  Decimal d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  // from_chars does not accept a leading "+", so it is stepped over; a "-" is left in for it to
  // read.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), d.exp);
  return d;
}

// Places the point by dp. With digits "15", exp -3 gives dp -2 and "0.0015", exp 0 gives dp 1 and
// "1.5", and exp 3 gives dp 4 and "1500".
void AppendFixed(std::string& out, const Decimal& d) {
  int n = static_cast<int>(d.digits.size());
  int dp = d.exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d.digits;
  } else if (dp >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(dp - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(dp));
  }
}

// d1[.d2...dn]e±XX with at least `min_exp_digits` exponent digits.
void AppendExponent(std::string& out, const Decimal& d, int min_exp_digits) {
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exp < 0 ? '-' : '+');
  std::string e = std::to_string(d.exp < 0 ? -d.exp : d.exp);
  if (static_cast<int>(e.size()) < min_exp_digits) out.append(static_cast<size_t>(min_exp_digits) - e.size(), '0');
  out += e;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JSONEscape escape) {
  const bool html = escape == JSONEscape::kHTML;
  out.push_back('"');
  size_t start = 0;
  // Copies the pending run from start up to the byte being replaced. Each branch that writes an
  // escape flushes first and then moves start past the input it replaced, or text would be lost or
  // doubled.
  auto flush = [&](size_t upto) {
    out.append(s.substr(start, upto - start));
  };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'))) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t n = 1;
    if (base::DecodeRune(s, i, &n) < 0) {
      flush(i);
      out += "\\ufffd";
      // One byte is skipped, not a whole sequence, so the byte after a broken lead byte is looked
      // at afresh and can be kept.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some JavaScript readers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      // i moves by n = 3 just below and lands on the same place, so the next run begins after the
      // separator.
      start = i + 3;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

errors::Status AppendJSONFloat(std::string& out, double v) {
  // Both refusals come before the first write, so out is unchanged when an error is returned.
  if (std::isnan(v)) return errors::Failf("json: unsupported value: NaN");
  if (std::isinf(v)) return errors::Failf("json: unsupported value: {}", v > 0 ? "+Inf" : "-Inf");
  // signbit also sees negative zero, which v < 0 would miss: -0.0 is written as "-0".
  if (std::signbit(v)) out.push_back('-');
  double a = std::fabs(v);
  Decimal d = ShortestDecimal(a);
  // Zero lies below 1e-6 but must stay "0", hence the separate test.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    AppendExponent(out, d, 1);
  } else {
    AppendFixed(out, d);
  }
  return {};
}

void AppendTextFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  Decimal d = ShortestDecimal(std::fabs(v));
  // 123456 has exp 5 and stays fixed; 1000000 has exp 6 and becomes "1e+06". At the low end 0.0001
  // stays fixed and 0.00001 becomes "1e-05".
  if (d.exp < -4 || d.exp >= 6) {
    AppendExponent(out, d, 2);
  } else {
    AppendFixed(out, d);
  }
}

}  // namespace base
