// An environment variable set (or removed) for a test's scope and put back as it was afterwards, so
// that one test's TMPDIR, proxy or certificate settings never leak into the next.
//
//   testsupport::ScopedEnv ca("SSL_CERT_FILE", cdn->CaFile());
//   testsupport::ScopedEnv no_proxy("NO_PROXY", std::nullopt);   // unset while in scope
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace testsupport {

class ScopedEnv {
 public:
  /// Sets `name` to `value`, or removes it when `value` is empty (std::nullopt).
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  /// The same with a C string; nullptr removes the variable.
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testsupport
