// The JSON reader of the assistant store (manifests, release histories, selected.json, package.json).
//
// Input: a JSON text. Properties: for texts small enough that the library's own parser (quadratic in
// an object's members) stays quick, both agree on the value, member order included, and on the error
// text; every accepted document written back compactly reads back as the same document.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "liftwell/internal/assistant/store_util.h"

namespace {

constexpr size_t kCompareBelow = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::asText(data, size);
  auto doc = assistant::internal::ParseJSON(text);
  if (!doc && doc.error().message().find("nesting deeper than") != std::string::npos) return 0;

  if (size < kCompareBelow) {
    std::string libraryError;
    nlohmann::ordered_json expected;
    try {
      expected = nlohmann::ordered_json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
      libraryError = e.what();
      libraryError.erase(0, libraryError.find("] ") + 2);
    }
    FUZZ_CHECK(doc.has_value() == libraryError.empty(), "the reader and the library disagree on validity");
    if (doc) FUZZ_CHECK(*doc == expected, "the reader and the library read different documents");
    if (!doc) FUZZ_CHECK(doc.error().message() == libraryError, "the error differs from the library's");
  }
  if (!doc) return 0;

  const std::string written = doc->dump();
  auto back = assistant::internal::ParseJSON(written);
  FUZZ_CHECK(back.has_value(), "a written document does not read back");
  FUZZ_CHECK(*back == *doc, "read(write(x)) differs from x");
  return 0;
}
