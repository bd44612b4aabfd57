// JSON output written by hand, byte for byte: strings and numbers for the log handler's lines, the RPC
// request body and the selections file, whose exact layouts a general JSON library does not give.
//
//   std::string out = "{\"method\":";
//   base::AppendJSONString(out, method, base::JSONEscape::kHTML);
//   RETURN_IF_ERROR(base::AppendJSONFloat(out, 0.5));
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace base {

/// Whether "<", ">" and "&" are kept (kMinimal) or written as \u003c, \u003e and \u0026 (kHTML), so
/// that a reader embedding the text in HTML never meets markup characters.
enum class JSONEscape { kMinimal, kHTML };

/// Appends `s` as a JSON string: quotes, backslash escapes for '"', '\\' and control characters
/// (\b \f \n \r \t, others \u00XX), U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd; "<", ">" and
/// "&" as `escape` says.
void AppendJSONString(std::string& out, std::string_view s, JSONEscape escape = JSONEscape::kMinimal);

/// Appends a float as a JSON number: shortest digits that read back the same value, fixed notation from
/// 1e-6 up to (not including) 1e21, exponent notation outside ("1e+21", "1e-7"). NaN and the infinities
/// have no JSON form: the error "json: unsupported value: NaN" (or +Inf, -Inf).
errors::Status AppendJSONFloat(std::string& out, double v);

/// Appends a float for the text line: shortest digits, fixed notation when the decimal exponent lies in
/// -4..5, otherwise exponent notation with a sign and at least two digits; "NaN", "+Inf", "-Inf".
void AppendTextFloat(std::string& out, double v);

}  // namespace base
