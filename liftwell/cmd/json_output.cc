#include "liftwell/cmd/json_output.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "liftwell/cmd/vexla_assistant_internal.h"

namespace cmd {

errors::Status writeJSON(std::ostream& out, const nlohmann::json& doc) {
  // Names on disk and texts from the network need not be UTF-8; dump() would throw on them.
  out << doc.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace) << '\n';
  return checkOutput(out);
}

}  // namespace cmd
