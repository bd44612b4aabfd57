// Streaming gzip decompression (ISA-L), read by gzip(1)'s rules: members follow one another; after the
// last one, zero bytes (padding) are ignored and anything else is trailing garbage.
//
//   installer::GzipStream gz;
//   while (more input) if (!gz.Feed(chunk, sink)) break;    // sink(data) -> false stops early
//   if (gz.Finish() != installer::GzipVerdict::kOk) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace installer {

enum class GzipVerdict {
  kOk,               // every member whole and checked (zero padding after them allowed)
  kCorrupt,          // a bad header, bad compressed data, a wrong CRC or length
  kTruncated,        // the input ends inside a member
  kTrailingGarbage,  // bytes after the last member that are neither a member nor zero padding
  kStopped,          // the sink asked to stop
};

class GzipStream {
 public:
  /// Receives decompressed bytes; returning false ends the stream with kStopped.
  using Sink = std::function<bool(std::string_view)>;

  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  /// Decompresses `in`, passing the output to `sink`. False once the verdict is settled as a failure
  /// (further input is then ignored).
  bool Feed(std::span<const uint8_t> in, const Sink& sink);

  /// The verdict at the end of the input.
  GzipVerdict Finish();

 private:
  struct State;
  enum class Phase { kHeader, kMember, kBetween, kZeros, kDone };
  bool FeedHeader(std::span<const uint8_t>& in);
  bool FeedMember(std::span<const uint8_t>& in, const Sink& sink);
  void StartMember();

  std::unique_ptr<State> state_;
  Phase phase_ = Phase::kHeader;
  GzipVerdict failed_ = GzipVerdict::kOk;
  bool has_pending_magic_ = false;  // 0x1f seen after a member, its second byte not yet
};

}  // namespace installer
