// Reads one HTTP/1.1 reply from a byte source: the head is judged by the caller's check before any of
// the body is read, and the body is read to its end as the head frames it (a length, chunks, or the
// end of the stream). Beast's parser does the parsing; the head may be up to 8 KiB, the body 64 MiB.
//
//   auto body = rpc::ReadReply([&](char* p, size_t n) { return channel.readSome(p, n); }, check);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "errors/error.h"
#include "rpc/post.h"

namespace rpc {

/// Up to `size` bytes into `into`; 0 at the end of the stream; otherwise the transport's error text.
using ReadSome = std::function<std::expected<size_t, std::string>(char* into, size_t size)>;

struct ReplyFailure {
  std::string text;                      // the transport's or the parser's error text
  std::optional<errors::Error> refused;  // set when the check refused the head
};

/// The reply's body, or why there is none ("reply body larger than <limit> bytes" past the limit).
std::expected<std::string, ReplyFailure> ReadReply(const ReadSome& read, const ReplyCheck& check, std::uint64_t limit);

}  // namespace rpc
