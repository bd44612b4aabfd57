// The first-tar-header check on arbitrary (decompressed) tar streams: plain, pax and GNU headers.
//
// Input: the stream. Properties: the verdict depends only on the bytes the check read (the same stream
// cut after them gives the same verdict, and the check reads nothing past the first entry's header);
// the stream handed over in one piece or through a reader that fails at the first byte past the
// consumed prefix agree; a reader's error comes back as it is.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "liftwell/internal/filevalidator/tar_header.h"

namespace {

struct Run {
  std::string verdict;  // "found", "empty" or the error's text
  size_t consumed = 0;  // bytes handed to the check
};

// `failAt`: the offset at which the reader fails instead of reading (npos: never).
Run check(std::string_view stream, size_t failAt = std::string_view::npos) {
  Run run;
  filevalidator::TarReadFn read = [&](char* buf, size_t n) -> errors::Result<size_t> {
    if (run.consumed >= failAt) return errors::Failf("reader failed");
    size_t k = std::min(n, stream.size() - run.consumed);
    std::memcpy(buf, stream.data() + run.consumed, k);
    run.consumed += k;
    return k;
  };
  auto r = filevalidator::CheckFirstTarHeader(read);
  if (!r) {
    run.verdict = r.error().message();
  } else {
    run.verdict = *r == filevalidator::FirstTarHeader::kFound ? "found" : "empty";
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream = fuzz::asText(data, size);
  Run whole = check(stream);
  FUZZ_CHECK(whole.consumed <= stream.size(), "the check read more than the stream holds");

  // Cut after what was read: nothing further was looked at, so the verdict stands.
  Run cut = check(stream.substr(0, whole.consumed));
  FUZZ_CHECK(cut.verdict == whole.verdict, "the verdict depends on bytes the check never read");

  // A reader that fails once the consumed prefix is used up: when the check finished without reaching
  // the end of its data it never asks again; otherwise the reader's error comes back unchanged.
  Run failing = check(stream, whole.consumed);
  if (whole.consumed < stream.size()) {
    FUZZ_CHECK(failing.verdict == whole.verdict, "the check asked for bytes past the first header");
  } else {
    FUZZ_CHECK(failing.verdict == whole.verdict || failing.verdict == "reader failed",
               "a reader's error was changed");
  }
  return 0;
}
