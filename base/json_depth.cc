/*
 * Counts open brackets outside strings, byte by byte, to find where the first value closes. Depth,
 * string state and offset stay in the scanner between calls, so a piece may be cut anywhere, even
 * inside an escape. CheckJSONDepth is one Feed over the whole text, with the end flag dropped.
 */
#include "base/json_depth.h"

namespace base {

errors::Result<bool> JSONScanner::Feed(std::string_view piece) {
  if (too_deep_) return errors::Fail(*too_deep_);
  for (size_t i = 0; i < piece.size() && !ended_; ++i) {
    const char c = piece[i];
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        break;
      case '[':
      case '{':
        if (++depth_ > limit_) {
          // The byte number is one-based: in "[[[[" with limit 3 the fourth bracket has i = 3 and
          // is reported as byte 4.
          too_deep_ = errors::New("parse error at byte {}: nesting deeper than {} levels", offset_ + i + 1, limit_);
          return errors::Fail(*too_deep_);
        }
        break;
      case ']':
      case '}':
        // Unbalanced (the parser says what is wrong), or the first value ends here.
        if (depth_ == 0 || --depth_ == 0) ended_ = true;
        break;
      default:
        break;
    }
  }
  offset_ += piece.size();
  return ended_;
}

errors::Status CheckJSONDepth(std::string_view text, size_t limit) {
  JSONScanner scanner(limit);
  RETURN_IF_ERROR(scanner.Feed(text));
  return errors::Ok();
}

}  // namespace base
