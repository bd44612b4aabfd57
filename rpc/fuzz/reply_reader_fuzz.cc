// The session RPC's reply, read from arbitrary bytes as the host might send them.
//
// The first input byte sets how the rest arrives: in reads of 1 to 16 bytes, cycling through sizes
// that byte chooses. Properties: the outcome does not depend on how the bytes were cut into reads
// (the same body, or the same error text, as when they arrive in one read; a malformed head that the
// parser judges early in one large read may, read in small pieces, only be found incomplete when the
// stream ends, so "partial message" may stand for the parser's own error); the check sees the head
// at most once, and a refusal is returned as it is; a body comes only after the check accepted the
// head, and is never longer than what arrived nor than the limit (which the inputs may pass).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "rpc/reply_reader.h"

namespace {

constexpr uint64_t kLimit = 4096;

struct Outcome {
  std::expected<std::string, rpc::ReplyFailure> result;
  int checks = 0;
};

// Reads `reply` in pieces whose sizes follow `pattern` (0 means all of it at once).
Outcome readIn(std::string_view reply, uint8_t pattern) {
  size_t at = 0, turn = 0;
  Outcome o;
  o.result = rpc::ReadReply(
      [&](char* into, size_t size) -> std::expected<size_t, std::string> {
        size_t want = pattern == 0 ? reply.size() : 1 + (pattern * (turn++ + 1)) % 16;
        size_t n = std::min({want, size, reply.size() - at});
        std::memcpy(into, reply.data() + at, n);
        at += n;
        return n;
      },
      [&](int status, const std::string&) -> errors::Status {
        ++o.checks;
        if (status == 418) return errors::Failf("refused");
        return {};
      },
      kLimit);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pattern = data[0] == 0 ? 1 : data[0];
  std::string_view reply = fuzz::asText(data + 1, size - 1);

  Outcome whole = readIn(reply, 0);
  Outcome pieces = readIn(reply, pattern);
  for (const Outcome* o : {&whole, &pieces}) {
    FUZZ_CHECK(o->checks <= 1, "the check saw the head more than once");
    if (o->result) {
      FUZZ_CHECK(o->checks == 1, "a body came without the check");
      FUZZ_CHECK(o->result->size() <= reply.size(), "the body is longer than what arrived");
      FUZZ_CHECK(o->result->size() <= kLimit, "the body is longer than the limit");
    } else if (o->result.error().refused) {
      FUZZ_CHECK(o->result.error().refused->message() == "refused", "the check's refusal came back changed");
    } else {
      FUZZ_CHECK(!o->result.error().text.empty(), "a failure without a reason");
    }
  }
  FUZZ_CHECK(whole.result.has_value() == pieces.result.has_value(), "the cut into reads changed success");
  if (whole.result) {
    FUZZ_CHECK(*whole.result == *pieces.result, "the cut into reads changed the body");
  } else {
    const std::string& a = whole.result.error().text;
    const std::string& b = pieces.result.error().text;
    FUZZ_CHECK(a == b || a == "partial message" || b == "partial message", "the cut into reads changed the error");
    FUZZ_CHECK(whole.result.error().refused.has_value() == pieces.result.error().refused.has_value(),
               "the cut into reads changed the refusal");
  }
  return 0;
}
