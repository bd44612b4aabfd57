#include "liftwell/internal/assistant/store_util.h"

#include "base/json_depth.h"

namespace assistant::internal {

errors::Result<nlohmann::ordered_json> ParseJSON(std::string_view text) {
  // Deeper documents would overflow the stack when the parsed value is copied or destroyed.
  RETURN_IF_ERROR(base::CheckJSONDepth(text));
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // The library prefixes every message with "[json.exception.<kind>.<id>] ", which means nothing to
    // an administrator; the rest says where and what.
    std::string_view msg = e.what();
    if (auto pos = msg.find("] "); !msg.empty() && msg.front() == '[' && pos != std::string_view::npos)
      msg.remove_prefix(pos + 2);
    return errors::Fail(errors::New(std::string(msg)));
  }
}

}  // namespace assistant::internal
