// Helpers shared by the files of the assistant store; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace assistant::internal {

/// Parses a whole JSON text (nothing but white space may follow the value). Members keep their document
/// order; a member given twice keeps its last value. The error's message is the parser's own
/// explanation ("syntax error while parsing value - ..."). Arrays and objects nested deeper than
/// base::kMaxJSONDepth are refused the same way ("parse error at byte <n>: nesting deeper than ...").
errors::Result<nlohmann::ordered_json> ParseJSON(std::string_view text);

}  // namespace assistant::internal
