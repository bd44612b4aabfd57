// The structure of JSON text that comes from outside (the CDN, files on disk, replies), read before it
// is parsed: how deep its arrays and objects nest, and where its first value ends.
//
// The parsed document is copied and destroyed by recursion; a document nested a hundred thousand levels
// deep would overflow the stack there, so such a text is refused before it is parsed. A body read from
// the network can stop being read once its first value has ended: nothing after it is ever used.
//
//   RETURN_IF_ERROR(base::CheckJSONDepth(text));       // a whole text at once
//
//   base::JSONScanner scanner;                         // a body read piece by piece
//   auto ended = scanner.Feed(piece);                  // true: stop reading, the first value is complete
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "errors/error.h"

namespace base {

/// Far beyond any real document; small enough that recursion over the parsed value stays shallow.
inline constexpr size_t kMaxJSONDepth = 512;

/// A nesting limit that is never reached, for a scanner that only looks for the end of the first value.
inline constexpr size_t kNoJSONDepthLimit = std::numeric_limits<size_t>::max();

/// Follows a JSON text fed in pieces of any size. Strings and their escapes are understood; nothing
/// else is validated (the parser says what is wrong with a text). The first value ends where a closing
/// bracket brings the nesting back to zero; a closing bracket where nothing is open ends the scan too,
/// since the parser stops there. A first value that is not an array or object has no closing mark of
/// its own: the scan goes on over what follows it.
class JSONScanner {
 public:
  explicit JSONScanner(size_t limit = kMaxJSONDepth) : limit_(limit) {}

  /// Reads the next piece of the text; true once the scan has ended (the rest of the text does not
  /// matter). Fails when arrays and objects nest deeper than the limit: "parse error at byte <n>:
  /// nesting deeper than <limit> levels", with n counted from the start of the whole text; after
  /// that every call fails the same way.
  errors::Result<bool> Feed(std::string_view piece);

 private:
  size_t limit_;
  size_t depth_ = 0;
  uint64_t offset_ = 0;  // bytes fed before the current piece
  bool in_string_ = false;
  bool escaped_ = false;
  bool ended_ = false;
  std::optional<errors::Error> too_deep_;
};

/// The scanner over the whole of `text`: fails when the arrays and objects of its first value (or of
/// what precedes a closing bracket that ends the scan) nest deeper than `limit`. What follows the
/// first array or object is not looked at.
errors::Status CheckJSONDepth(std::string_view text, size_t limit = kMaxJSONDepth);

}  // namespace base
