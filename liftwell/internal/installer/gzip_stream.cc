/*
 * Decompresses a gzip stream that arrives in pieces, as a state machine whose phase survives from
 * one Feed call to the next. Feed hands the remaining input to the step for the current phase: the
 * header parser, then ISA-L for the compressed data and trailer, then the check of what follows a
 * member. Each step shortens the caller's span by what it used, so one piece may finish a member
 * and begin another. The first failure is stored in failed_ and sticks. Finish turns the phase
 * reached into the verdict, so it has to come after the last Feed.
 */
#include "liftwell/internal/installer/gzip_stream.h"

#include <array>
#include <cstring>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <vector>

namespace installer {

namespace {

// Upper bound on one piece handed to the sink. A completely filled buffer also tells FeedMember
// that more output may be waiting.
constexpr std::size_t kOutSize = 128 * 1024;

// The member header's flag bits.
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagReserved = 0xe0;

// A member header read a byte at a time, so that it may arrive in any pieces: magic, method (deflate
// only), flags (no reserved bit), then the optional extra field, name, comment and header CRC.
class HeaderParser {
 public:
  enum class Result { kMore, kDone, kBad };

  // The running CRC covers each header byte except the CRC field itself. kMore asks for another
  // byte; after kDone or kBad the parser is not fed again until StartMember replaces it.
  Result Take(uint8_t b) {
    if (step_ != Step::kCrc) crc_ = crc32_gzip_refl(crc_, &b, 1);
    switch (step_) {
      case Step::kFixed:
        if ((pos_ == 0 && b != 0x1f) || (pos_ == 1 && b != 0x8b) || (pos_ == 2 && b != 8)) return Result::kBad;
        if (pos_ == 3) {
          if ((b & kFlagReserved) != 0) return Result::kBad;
          flags_ = b;
        }
        if (++pos_ == 10) return Next(Step::kExtraLen);
        return Result::kMore;
      case Step::kExtraLen:
        // Little-endian: bytes 0x05, 0x01 give 5 + 256 = 261 bytes to skip.
        extra_left_ |= static_cast<uint32_t>(b) << (8 * pos_);
        // A zero length has to bypass kExtra, which decrements before it tests and would wrap the
        // unsigned counter.
        if (++pos_ == 2) return extra_left_ == 0 ? Next(Step::kName) : (step_ = Step::kExtra, Result::kMore);
        return Result::kMore;
      case Step::kExtra:
        if (--extra_left_ == 0) return Next(Step::kName);
        return Result::kMore;
      case Step::kName:
        return b == 0 ? Next(Step::kComment) : Result::kMore;
      case Step::kComment:
        return b == 0 ? Next(Step::kCrc) : Result::kMore;
      case Step::kCrc:
        stored_crc_ |= static_cast<uint32_t>(b) << (8 * pos_);
        if (++pos_ < 2) return Result::kMore;
        // The header stores just the low 16 bits of the CRC-32.
        return stored_crc_ == (header_crc_ & 0xffff) ? Result::kDone : Result::kBad;
    }
    return Result::kBad;
  }

 private:
  enum class Step { kFixed, kExtraLen, kExtra, kName, kComment, kCrc };

  // Moves on to `step`, skipping the optional parts the flags leave out.
  Result Next(Step step) {
    // The tests run in header order so that skips cascade. With flags 0x08, kExtraLen becomes
    // kName and stops there; after the name's zero byte, kComment becomes kCrc, and with no header
    // CRC flagged the header is done.
    pos_ = 0;
    if (step == Step::kExtraLen && (flags_ & kFlagExtra) == 0) step = Step::kName;
    if (step == Step::kName && (flags_ & kFlagName) == 0) step = Step::kComment;
    if (step == Step::kComment && (flags_ & kFlagComment) == 0) step = Step::kCrc;
    if (step == Step::kCrc) {
      if ((flags_ & kFlagHeaderCrc) == 0) return Result::kDone;
      header_crc_ = crc_;
    }
    step_ = step;
    return Result::kMore;
  }

  Step step_ = Step::kFixed;
  std::size_t pos_ = 0;
  uint8_t flags_ = 0;
  // First assembled as the extra field's length, then counted down as its bytes pass.
  uint32_t extra_left_ = 0;
  uint32_t crc_ = 0;
  uint32_t header_crc_ = 0;
  uint32_t stored_crc_ = 0;
};

}  // namespace

struct GzipStream::State {
  HeaderParser header;
  inflate_state inflate{};
  std::vector<uint8_t> out = std::vector<uint8_t>(kOutSize);
  // The last 8 bytes the decompressor took: at the end of a member, its CRC and length.
  std::array<uint8_t, 8> tail{};
  std::size_t tail_len = 0;

  // Keeps a sliding window, since the trailer may be split over several calls. With 8 bytes held
  // and 3 new ones, the last 5 move to the front and the 3 follow; with 2 held, both stay and
  // tail_len becomes 5.
  void Took(const uint8_t* from, std::size_t n) {
    if (n >= tail.size()) {
      std::memcpy(tail.data(), from + n - tail.size(), tail.size());
      tail_len = tail.size();
      return;
    }
    const std::size_t keep = std::min(tail_len, tail.size() - n);
    std::memmove(tail.data(), tail.data() + tail_len - keep, keep);
    std::memcpy(tail.data() + keep, from, n);
    tail_len = keep + n;
  }
  // The member's length field (its size modulo 2^32, little-endian) agrees with what came out.
  bool LengthMatches() const {
    if (tail_len < tail.size()) return false;
    const uint32_t isize = static_cast<uint32_t>(tail[4]) | static_cast<uint32_t>(tail[5]) << 8 |
                           static_cast<uint32_t>(tail[6]) << 16 | static_cast<uint32_t>(tail[7]) << 24;
    return isize == inflate.total_out;
  }
};

GzipStream::GzipStream() : state_(std::make_unique<State>()) { StartMember(); }

GzipStream::~GzipStream() = default;

void GzipStream::StartMember() {
  state_->header = HeaderParser();
  isal_inflate_init(&state_->inflate);
  // The header is read here; the decompressor takes the deflate data and checks the CRC after it.
  state_->inflate.crc_flag = ISAL_GZIP_NO_HDR_VER;
  // Otherwise the previous member's bytes could count towards this one's trailer.
  state_->tail_len = 0;
  phase_ = Phase::kHeader;
}

// True with an empty span means the header may continue in the next piece; phase_ tells whether it
// is complete.
bool GzipStream::FeedHeader(std::span<const uint8_t>& in) {
  while (!in.empty()) {
    const HeaderParser::Result r = state_->header.Take(in[0]);
    in = in.subspan(1);
    if (r == HeaderParser::Result::kBad) {
      failed_ = GzipVerdict::kCorrupt;
      return false;
    }
    if (r == HeaderParser::Result::kDone) {
      phase_ = Phase::kMember;
      return true;
    }
  }
  return true;
}

bool GzipStream::FeedMember(std::span<const uint8_t>& in, const Sink& sink) {
  inflate_state& s = state_->inflate;
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = static_cast<uint32_t>(in.size());
  while (true) {
    const uint8_t* before = s.next_in;
    s.next_out = state_->out.data();
    s.avail_out = static_cast<uint32_t>(kOutSize);
    const int rc = isal_inflate(&s);
    if (s.next_in > before) state_->Took(before, static_cast<std::size_t>(s.next_in - before));
    const std::size_t produced = kOutSize - s.avail_out;
    // Output goes out before the return code and trailer are judged, so the sink may receive data
    // from a member that later proves corrupt. The view points into a buffer the next pass
    // overwrites.
    if (produced > 0 && !sink(std::string_view(reinterpret_cast<const char*>(state_->out.data()), produced))) {
      failed_ = GzipVerdict::kStopped;
      return false;
    }
    // ISAL_NEED_DICT is not negative, so it needs its own test.
    if (rc < 0 || rc == ISAL_NEED_DICT) {
      failed_ = GzipVerdict::kCorrupt;
      return false;
    }
    if (s.block_state == ISAL_BLOCK_FINISH) {
      if (!state_->LengthMatches()) {
        failed_ = GzipVerdict::kCorrupt;
        return false;
      }
      in = in.subspan(static_cast<std::size_t>(s.next_in - in.data()));
      phase_ = Phase::kBetween;
      return true;
    }
    // More to do while input is left or the output filled up (the decompressor may hold more back).
    if (s.avail_in == 0 && produced < kOutSize) break;
  }
  in = {};
  return true;
}

bool GzipStream::Feed(std::span<const uint8_t> in, const Sink& sink) {
  if (failed_ != GzipVerdict::kOk) return false;
  static constexpr uint8_t kMagic1[1] = {0x1f};
  while (!in.empty()) {
    switch (phase_) {
      case Phase::kHeader:
        if (!FeedHeader(in)) return false;
        break;
      case Phase::kMember:
        if (!FeedMember(in, sink)) return false;
        break;
      case Phase::kBetween:
        if (has_pending_magic_) {
          has_pending_magic_ = false;
          // The pending 0x1f may have come in an earlier piece. It is replayed from kMagic1 into
          // the fresh header, while 0x8b stays in `in` for the next round.
          if (in[0] != 0x8b) {
            failed_ = GzipVerdict::kTrailingGarbage;
            return false;
          }
          // Another member: its first byte was held back.
          StartMember();
          std::span<const uint8_t> first(kMagic1);
          if (!FeedHeader(first)) return false;
          break;
        }
        if (in[0] == 0x1f) {
          has_pending_magic_ = true;
          in = in.subspan(1);
        } else if (in[0] == 0) {
          // The zero is left unconsumed; kZeros scans it with the rest. From here even a valid
          // member counts as garbage.
          phase_ = Phase::kZeros;
        } else {
          failed_ = GzipVerdict::kTrailingGarbage;
          return false;
        }
        break;
      case Phase::kZeros:
        for (uint8_t b : in) {
          if (b != 0) {
            failed_ = GzipVerdict::kTrailingGarbage;
            return false;
          }
        }
        in = {};
        break;
      case Phase::kDone:
        in = {};
        break;
    }
  }
  return true;
}

// Empty input is kTruncated, because the constructor leaves the phase at kHeader. A lone 0x1f
// after a member is garbage. Repeated calls return the same verdict.
GzipVerdict GzipStream::Finish() {
  if (failed_ != GzipVerdict::kOk) return failed_;
  switch (phase_) {
    case Phase::kHeader:
    case Phase::kMember:
      failed_ = GzipVerdict::kTruncated;
      break;
    case Phase::kBetween:
      if (has_pending_magic_) failed_ = GzipVerdict::kTrailingGarbage;
      break;
    default:
      break;
  }
  phase_ = Phase::kDone;
  return failed_;
}

}  // namespace installer
