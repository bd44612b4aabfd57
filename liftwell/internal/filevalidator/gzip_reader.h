// The gzip decompressor of the archive checks (zlib): the member header is read and checked on its
// own before any data, so that "not a valid gzip archive" (a header fault) and "not a valid tar
// archive" (damaged data, or data that is not tar) can be told apart, and zlib's own words name the
// fault. Concatenated members are read as one stream, as gzip(1) does.
//
//   filevalidator::GzipReader gz(filevalidator::ReadFromFd(fd));
//   if (auto st = gz.Start(); !st) ...            // the first member's header is bad
//   auto n = gz.Read(buf, sizeof buf);            // decompressed bytes; an error for damaged data
//
// The extraction streams archives through installer::GzipStream (ISA-L) instead, for speed; it gives
// a verdict, not zlib's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "errors/error.h"

namespace filevalidator {

/// Fills `buf` with up to `n` bytes of compressed input; 0 at its end.
using GzipSource = std::function<errors::Result<std::size_t>(uint8_t* buf, std::size_t n)>;

/// A GzipSource reading the file descriptor `fd` (from its current position); its error is the
/// read's errno text.
GzipSource ReadFromFd(int fd);

class GzipReader {
 public:
  explicit GzipReader(GzipSource source);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  /// Reads and checks the first member's header, and nothing after it. Errors: "unexpected EOF in
  /// gzip header", zlib's text ("unknown compression method", "header crc mismatch"), or the source's.
  errors::Status Start();

  /// Fills `buf` with up to `n` decompressed bytes (after Start()); fewer only at the end of the last
  /// member. Damage is reported once the bytes before it have been read: "unexpected EOF" (the
  /// ErrTarUnexpectedEOF() sentinel) for data that stops inside a member, zlib's text ("invalid block
  /// type", "incorrect data check") for damaged data or a bad header of a later member.
  errors::Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace filevalidator
