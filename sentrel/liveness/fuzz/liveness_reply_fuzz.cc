// The session RPC reply of the liveness poll, decoded from arbitrary bytes.
//
// Properties: a reply is accepted only when it is a JSON object without an "error" object, nested no
// deeper than the JSON depth bound; what it decodes to, written back as the canonical reply, decodes
// to the same result; an "error" member that is an object always makes the poll fail.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "base/json_depth.h"
#include "fuzz/input.h"
#include "sentrel/liveness/liveness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(fuzz::asText(data, size));
  auto r = sentrel::DecodeLivenessResponse(body);
  if (!base::CheckJSONDepth(body)) {
    FUZZ_CHECK(!r, "a reply nested beyond the depth bound was accepted");
    return 0;
  }

  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    FUZZ_CHECK(!r, "a reply that is not a JSON object was accepted");
    return 0;
  }
  if (doc.contains("error") && doc["error"].is_object()) FUZZ_CHECK(!r, "a reply with an error object was accepted");
  if (!r) return 0;

  nlohmann::json canonical = {{"result", {{"alive", r->alive}, {"reason", r->reason}}}};
  // The reason is a JSON string that was read, so it is valid UTF-8 and dumps without throwing.
  auto again = sentrel::DecodeLivenessResponse(canonical.dump());
  FUZZ_CHECK(again.has_value(), "the canonical form of an accepted reply was refused");
  FUZZ_CHECK(again->alive == r->alive && again->reason == r->reason, "the canonical reply decodes differently");
  return 0;
}
