// The data of a deflated zip entry, inflated with ISA-L (several times as fast as libzip's own
// inflating) and checked against the size and CRC-32 that the central directory records.
//
//   auto fast = zipdata::InflateEntry(za, index, sink);
//   if (!fast) return ...;             // the sink failed (a write error), as it reported it
//   if (!*fast) ...                    // drop what the sink got; read the entry with libzip instead
//
// Only what it can check completely is taken: an entry of another method, an encrypted one, or data
// that is not exactly right (damaged, truncated, of another length or checksum) is left to libzip,
// which then reads it from the start and reports what is wrong in its own words.
#pragma once

#include <functional>
#include <string_view>
#include <zip.h>

#include "errors/error.h"

namespace zipdata {

using Sink = std::function<errors::Status(std::string_view)>;

/// Delivers the whole data of entry `index` to `sink`, in pieces. True when it was delivered and
/// checked; false when the caller must read the entry with libzip instead (what the sink got is then
/// not the entry's data). A failure of the sink is returned as it is.
errors::Result<bool> InflateEntry(zip_t* za, zip_uint64_t index, const Sink& sink);

}  // namespace zipdata
