// A scratch directory for targets that unpack archives for real. Each input is written to an archive
// file beside a box, and unpacked into a destination inside the box; whatever the unpacking does,
// the box must then hold only the destination, and the scratch directory only the archive and the
// box. Header-only.
//
//   fuzz::ScratchBox scratch("docs_unzip", "docs.zip", "docs");   // once, in LLVMFuzzerInitialize
//   scratch.prepare(data, size);
//   auto st = unpack(scratch.archive(), scratch.dest());
//   scratch.checkNothingBeside();
//   ...
//   scratch.clear();
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/check.h"

namespace fuzz {

class ScratchBox {
 public:
  /// Makes a fresh directory under /tmp named after `target`; it is removed when the process exits.
  ScratchBox(const std::string& target, const std::string& archiveName, const std::string& destName) {
    std::string tmpl = "/tmp/" + target + "_fuzz.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    archive_ = dir_ + "/" + archiveName;
    box_ = dir_ + "/box";
    dest_ = box_ + "/" + destName;
    // The list exists before the handler is registered, so it is still there when the handler runs.
    dirs().push_back(dir_);
    std::atexit(removeAtExit);
  }
  ScratchBox(const ScratchBox&) = delete;
  ScratchBox& operator=(const ScratchBox&) = delete;

  const std::string& archive() const { return archive_; }
  const std::string& dest() const { return dest_; }

  /// Writes the input as the archive and makes an empty destination.
  void prepare(const uint8_t* data, size_t size) const {
    {
      std::ofstream out(archive_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::filesystem::create_directories(dest_);
  }

  /// Fails the run when the unpacking left anything beside the destination or outside the box.
  void checkNothingBeside() const {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(box_)) FUZZ_CHECK(e.path() == dest_, "unpacking wrote beside the destination");
    for (const auto& e : fs::directory_iterator(dir_)) {
      FUZZ_CHECK(e.path() == archive_ || e.path() == box_, "unpacking wrote outside its box");
    }
  }

  /// Removes the box and everything unpacked into it.
  void clear() const {
    std::error_code ec;
    std::filesystem::remove_all(box_, ec);
  }

 private:
  static std::vector<std::string>& dirs() {
    static std::vector<std::string> all;
    return all;
  }
  static void removeAtExit() {
    for (const std::string& d : dirs()) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
    dirs().clear();
  }

  std::string dir_, archive_, box_, dest_;
};

}  // namespace fuzz
