// A private directory for one test, removed with everything in it when the test is done, even what
// the test made read-only.
//
//   testsupport::ScratchDir scratch("download-test-*");
//   WriteFile(scratch / "a.tar.gz", data);
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace testsupport {

class ScratchDir {
 public:
  /// Creates the directory from `pattern` (its trailing "*" replaced by random characters) in `root`,
  /// or in the temporary directory ($TMPDIR, else /tmp) when `root` is empty. Throws when it cannot.
  explicit ScratchDir(std::string_view pattern = "test-*", std::string_view root = "");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  /// Removes the directory now rather than at the end of the scope, for a test that checks the
  /// removal went through; the first failure is the error.
  errors::Status Remove();

  /// `path()` joined with the relative path `rel`.
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
  bool removed_ = false;
};

}  // namespace testsupport
