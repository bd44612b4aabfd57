#include "base/json_depth.h"

namespace base {

errors::Status CheckJSONDepth(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) {
          return errors::Failf("parse error at byte {}: nesting deeper than {} levels", i + 1, limit);
        }
        break;
      case ']':
      case '}':
        if (depth == 0) return errors::Ok();  // unbalanced: the parser says what is wrong
        if (--depth == 0) return errors::Ok();  // the first value ends here
        break;
      default:
        break;
    }
  }
  return errors::Ok();
}

}  // namespace base
