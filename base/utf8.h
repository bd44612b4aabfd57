// UTF-8 decoding shared by the quoting of "%q" and the JSON writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

/// Decodes the UTF-8 sequence at s[i]: the code point, with its length in *len, or -1 (and *len 1) when
/// the byte there does not start a valid, shortest-form sequence of a Unicode scalar value.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len);

}  // namespace base
