// A bound on the nesting of JSON documents that come from outside (the CDN, files on disk). The
// parsed document is copied and destroyed by recursion; a document nested a hundred thousand levels
// deep would overflow the stack there, so such a text is refused before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

#include "errors/error.h"

namespace base {

/// Far beyond any real document; small enough that recursion over the parsed value stays shallow.
inline constexpr size_t kMaxJSONDepth = 512;

/// Scans the first JSON value in `text` (strings and escapes understood, nothing else validated) and
/// fails when its arrays and objects nest deeper than `limit`: "parse error at byte <n>: nesting
/// deeper than <limit> levels". What follows the first value is not looked at.
errors::Status CheckJSONDepth(std::string_view text, size_t limit = kMaxJSONDepth);

}  // namespace base
