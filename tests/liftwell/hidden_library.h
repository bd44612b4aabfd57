// Runs a program on a machine where a shared library is missing: in a mount namespace of its own, the
// library's file is covered by the null device, so the dynamic loader finds it but cannot load it.
// Needs root (unshare --mount); tests skip with the reason printed otherwise.
//
//   if (auto why = testing_support::HiddenLibrary::Unavailable("libcurl.so.4")) GTEST_SKIP() << *why;
//   RunBinary(testing_support::HiddenLibrary::Wrap("libcurl.so.4", argv), "", env);
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct HiddenLibrary {
  /// Why `soname` cannot be hidden here (not root, or the library is not installed), or nullopt.
  static std::optional<std::string> Unavailable(const std::string& soname);
  /// `argv` run with `soname` hidden.
  static std::vector<std::string> Wrap(const std::string& soname, const std::vector<std::string>& argv);
};

}  // namespace testing_support
