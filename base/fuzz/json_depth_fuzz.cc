// The nesting bound on JSON from outside, under arbitrary bytes.
//
// Input: the first byte picks the limit (1..16) with its low four bits and, with its high four, where
// the text is cut in two; the rest is the text. Properties: whenever the parser accepts the first value
// of the text, the bound accepts it exactly when the parsed value nests no deeper than the limit
// (counted over the parsed value, without recursion); a refusal names a byte inside the text; and the
// scanner fed the text in two pieces gives the answer it gives for the whole text.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "fuzz/check.h"
#include "fuzz/input.h"

namespace {

size_t depthOf(const nlohmann::json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = 1 + data[0] % 16;
  const std::string text(fuzz::asText(data + 1, size - 1));
  auto st = base::CheckJSONDepth(text, limit);

  const size_t cut = text.size() * (data[0] >> 4) / 15;
  base::JSONScanner pieces(limit);
  auto first = pieces.Feed(std::string_view(text).substr(0, cut));
  auto second = first ? pieces.Feed(std::string_view(text).substr(cut)) : first;
  FUZZ_CHECK(static_cast<bool>(second) == static_cast<bool>(st), "a cut changes whether the text is refused");
  if (!st) FUZZ_CHECK(second.error().message() == st.error().message(), "a cut changes the refusal");
  base::JSONScanner whole(limit);
  auto once = whole.Feed(text);
  if (second && once) FUZZ_CHECK(*second == *once, "a cut changes where the first value ends");
  if (!st) {
    const std::string& m = st.error().message();
    const std::string prefix = "parse error at byte ";
    FUZZ_CHECK(m.starts_with(prefix), "refusal has the parser's form");
    const size_t at = std::stoul(m.substr(prefix.size()));
    FUZZ_CHECK(at >= 1 && at <= text.size(), "refusal names a byte of the text");
  }
  // Only texts whose nesting is small enough for the fuzzer's own parse are compared.
  if (!base::CheckJSONDepth(text, 64)) return 0;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  FUZZ_CHECK(static_cast<bool>(st) == (depthOf(doc) <= limit), "the bound agrees with the parsed depth");
  return 0;
}
