// Shell-style patterns over request paths, one path segment at a time.
//
//   matchPath("/static/*", "/static/app.js")     -> true
//   matchPath("/static/*", "/static/js/app.js")  -> false (no wildcard crosses "/")
//   matchPath("[", "")                           -> errBadPattern()
//
// "*" is any run of characters other than "/", "?" one such character, "[...]" one such character
// in the class (ranges lo-hi, "^" right after "[" negates), a backslash quotes the next character.
// The whole path must match. A malformed pattern is reported even when the path does not match.
#pragma once

#include <string_view>

#include "errors/error.h"

namespace sentrel {

/// The error of a malformed pattern: "syntax error in pattern".
const errors::Error& errBadPattern();

errors::Result<bool> matchPath(std::string_view pattern, std::string_view name);

}  // namespace sentrel
