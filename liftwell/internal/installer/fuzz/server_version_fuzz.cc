// The server's "--version" output, parsed into a version directory name.
//
// Properties: a parsed version is a version string (what version directories are named); the parser
// agrees with a regular expression search for the leftmost "YYYY.MM.R build B" (B as long as it
// goes); text without such a run is refused. The input taken as a directory name is a version string
// exactly when the whole of it matches "YYYY.MM.R-B".
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "liftwell/internal/installer/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string output(fuzz::asText(data, size));
  auto v = installer::ParseVersion(output);

  // std::regex recurses per character; the target's inputs stay short enough for it (max_len 4096).
  static const std::regex pattern("([0-9]{4})\\.([0-9]{2})\\.([0-9]) build ([0-9]+)");
  static const std::regex name_pattern("[0-9]{4}\\.[0-9]{2}\\.[0-9]-[0-9]+");
  FUZZ_CHECK(installer::IsVersionString(output) == std::regex_match(output, name_pattern),
             "the version string check and the regular expression disagree on a name");

  std::smatch m;
  bool found = std::regex_search(output, m, pattern);
  FUZZ_CHECK(v.has_value() == found, "the parser and the regular expression disagree on whether there is a version");
  if (!found) return 0;
  FUZZ_CHECK(installer::IsVersionString(*v), "a parsed version is not a version string");
  FUZZ_CHECK(*v == m.str(1) + "." + m.str(2) + "." + m.str(3) + "-" + m.str(4),
             "the parser and the regular expression found different versions");
  return 0;
}
