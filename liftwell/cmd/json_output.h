// The documents that --json prints instead of a command's text: one JSON document on standard output,
// for scripts and configuration management to read as data.
//
//   nlohmann::json doc = nlohmann::json::array();
//   doc.push_back({{"version", "2026.02.0-109"}, {"sizeBytes", 4096}});
//   RETURN_IF_ERROR(cmd::writeJSON(ctx.out, doc));
#pragma once

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

#include "errors/error.h"

namespace cmd {

/// Writes `doc` to `out` as one document and a line feed: indented by two spaces, object members in
/// byte order of their keys, text in UTF-8 with control characters escaped (a byte that is not UTF-8
/// becomes U+FFFD). Fails when the output cannot be written.
errors::Status writeJSON(std::ostream& out, const nlohmann::json& doc);

}  // namespace cmd
