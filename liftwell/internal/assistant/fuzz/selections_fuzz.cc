// selected.json: reading arbitrary bytes, and writing then reading back every accepted form.
//
// Input: the file's bytes. Properties: selections read from a file write back to a file that reads
// as the same selections (read(write(x)) == x), and the written bytes are exactly EncodeSelections'
// and encode the same way again (a fixed point).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "liftwell/internal/assistant/selections.h"

namespace {

std::string installDir;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/selections_fuzz.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  installDir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(installDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = assistant::SelectionsPath(installDir);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto read = assistant::ReadSelections(installDir);
  if (!read) return 0;

  auto encoded = assistant::EncodeSelections(*read);
  FUZZ_CHECK(encoded.has_value(), "selections that were read cannot be encoded");
  auto written = assistant::WriteSelections(installDir, *read);
  FUZZ_CHECK(written.has_value(), "selections that were read cannot be written");
  FUZZ_CHECK(readAll(path) == *encoded, "the file written differs from the encoding");

  auto back = assistant::ReadSelections(installDir);
  FUZZ_CHECK(back.has_value(), "a written selections file cannot be read");
  FUZZ_CHECK(*back == *read, "read(write(x)) differs from x");
  auto reencoded = assistant::EncodeSelections(*back);
  FUZZ_CHECK(reencoded && *reencoded == *encoded, "encoding is not a fixed point");
  return 0;
}
