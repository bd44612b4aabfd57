// The self-updating progress line shown on a terminal while a download runs.
//
//   cmd::ProgressLine progress(2);                     // silent unless fd 2 is a terminal
//   downloader.progress = [&](uint64_t got, std::optional<uint64_t> total) { progress.Update(got, total); };
//   ...
//   progress.Finish();                                 // clears the line
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace cmd {

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// Draws on `fd` only when it is a terminal. `now` tells the time (the rate, and the limit on redraws).
  explicit ProgressLine(int fd, Clock now = std::chrono::steady_clock::now);
  ~ProgressLine() { Finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  /// Redraws at most ten times a second.
  void Update(uint64_t received, std::optional<uint64_t> total);
  /// Clears the line (once).
  void Finish();
  bool enabled() const { return enabled_; }

  /// The text of the line: "12.5 MiB / 150.0 MiB  8%  31.2 MiB/s  4s left" (exposed for tests).
  static std::string Render(uint64_t received, std::optional<uint64_t> total, double seconds);

 private:
  int fd_;
  Clock now_;
  bool enabled_;
  bool drawn_ = false;
  size_t last_width_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace cmd
