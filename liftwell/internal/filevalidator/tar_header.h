// The check of the first entry header of a tar stream.
//
// Reads the first 512-byte header block of a (decompressed) tar stream together with any pax or GNU
// extended headers that stand in front of it, and decides whether the stream starts like a tar
// archive, is an empty archive, or is not a tar archive at all. Nothing past the first entry's header
// (and, for an old-style GNU sparse file, its sparse extension blocks) is read.
//
//   auto r = filevalidator::CheckFirstTarHeader(read_fn);
//   if (!r) ...                                  // "invalid tar header", "unexpected EOF", a read error
//   else if (*r == FirstTarHeader::kEmpty) ...   // no entry before the end of the archive
#pragma once

#include <cstddef>
#include <functional>

#include "errors/error.h"

namespace filevalidator {

/// Fills `buf` with up to `n` bytes of the stream; fewer than `n` only at the end of the data.
using TarReadFn = std::function<errors::Result<std::size_t>(char* buf, std::size_t n)>;

enum class FirstTarHeader {
  kFound,  // an entry header (or a pax global header) was read
  kEmpty,  // the end of the archive came before any entry
};

/// The error causes of a stream that is not a tar archive.
const errors::Error& ErrTarHeader();         // "invalid tar header"
const errors::Error& ErrTarUnexpectedEOF();  // "unexpected EOF"
const errors::Error& ErrTarFieldTooLong();   // "tar header field too long"

/// Reads the first header. Errors of `read` are returned as they are.
errors::Result<FirstTarHeader> CheckFirstTarHeader(const TarReadFn& read);

}  // namespace filevalidator
