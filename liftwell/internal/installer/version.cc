#include "liftwell/internal/installer/version.h"

#include "base/process.h"
#include "base/quote.h"
#include "base/version_fields.h"

namespace installer {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Counts `n` digits at `pos`; false when one is missing.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, ++pos) {
    if (pos >= s.size() || !IsDigit(s[pos])) return false;
  }
  return true;
}

bool Literal(std::string_view s, std::size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

// `field` is `n` digits, or with n == 0 one or more.
bool AllDigits(std::string_view field, std::size_t n = 0) {
  if (field.empty() || (n != 0 && field.size() != n)) return false;
  for (char c : field) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// One or more digits, as many as there are.
bool RunOfDigits(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < s.size() && IsDigit(s[pos])) ++pos;
  return pos > start;
}

// "60s", or "250ms" for limits that are not whole seconds.
std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

bool IsVersionString(std::string_view s) {
  const auto fields = base::SplitVersion(s);
  return fields && AllDigits(fields->year, 4) && AllDigits(fields->month, 2) && AllDigits(fields->release, 1) &&
         AllDigits(fields->build);
}

errors::Result<std::string> ParseVersion(std::string_view output) {
  std::string_view text = output;
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  // The pattern is not anchored: try every start, leftmost first.
  for (std::size_t start = 0; start < text.size(); ++start) {
    std::size_t pos = start;
    if (!Digits(text, pos, 4)) continue;
    const std::size_t month = pos + 1;
    if (!Literal(text, pos, ".") || !Digits(text, pos, 2)) continue;
    const std::size_t release = pos + 1;
    if (!Literal(text, pos, ".") || !Digits(text, pos, 1) || !Literal(text, pos, " build ")) continue;
    const std::size_t build = pos;
    if (!RunOfDigits(text, pos)) continue;
    return std::string(text.substr(start, 4)) + "." + std::string(text.substr(month, 2)) + "." +
           std::string(text.substr(release, 1)) + "-" + std::string(text.substr(build, pos - build));
  }
  return errors::Failf("failed to parse version from output: {}", base::Quote(output));
}

errors::Result<std::string> DetectVersion(std::string_view binary_path, std::stop_token stop,
                                          std::chrono::milliseconds limit) {
  std::string program(binary_path);
  // A path without a slash would be looked up on the search path; the binary is run from where it is.
  if (program.find('/') == std::string::npos) program = "./" + program;
  base::ProcessSpec spec{.argv = {program, "--version"}};
  spec.stdout_mode = base::Output::kCapture;
  spec.stderr_mode = base::Output::kCapture;
  // The binary is not ours: it may start other programs or leave one running in the background with
  // our pipes. Its answer is what it printed before it exited, and nothing it started outlives the
  // question, nor us should we be killed meanwhile.
  spec.own_group = true;
  // The binary is stopped by the caller's token or by the time limit, whichever comes first.
  spec.time_limit = limit;
  auto r = base::RunProcess(spec, stop);
  if (!r && errors::Is(r.error(), base::ErrTimeLimit())) {
    return errors::Fail(errors::Wrap(r.error(), "failed to run lumicore-server --version: no answer within {}",
                                     LimitText(limit)));
  }
  if (!r) {
    return errors::Fail(r.error(), "failed to run lumicore-server --version");
  }
  if (!r->Success()) {
    const errors::Error cause = r->ExitError();
    return errors::Fail(
        errors::Wrap(cause, "failed to run lumicore-server --version: {} (stderr: {})", cause.message(), r->err));
  }
  return ParseVersion(r->out);
}

}  // namespace installer
