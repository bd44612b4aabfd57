/*
 * Formats download progress and keeps it on one terminal line. Update passes the byte counts and
 * the elapsed time to Render, then overwrites the previous text after a carriage return; Finish
 * blanks it. The width of the last text links the two, as it tells how many columns need clearing.
 */
#include "liftwell/cmd/progress.h"

#include <cstdio>
#include <unistd.h>

#include <utility>

#include "base/files.h"

namespace cmd {
namespace {

std::string Size(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) bytes /= 1024, ++u;
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%.0f %s", bytes, units[u]);
  else std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  return buf;
}

std::string Duration(double seconds) {
  // Rounded before the unit is chosen, so 59.6 seconds becomes "1m00s" and not "60s".
  auto s = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%lldh%02lldm", s / 3600, (s / 60) % 60);
  else if (s >= 60) std::snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
  else std::snprintf(buf, sizeof buf, "%llds", s);
  return buf;
}

}  // namespace

ProgressLine::ProgressLine(int fd, Clock now)
    : fd_(fd), now_(std::move(now)), enabled_(::isatty(fd) == 1), start_(now_()) {}

std::string ProgressLine::Render(uint64_t received, std::optional<uint64_t> total, double seconds) {
  std::string line = Size(static_cast<double>(received));
  if (total && *total > 0) {
    line += " / " + Size(static_cast<double>(*total));
    line += "  " + std::to_string(received * 100 / *total) + "%";
  }
  if (seconds > 0.2) {
    double rate = static_cast<double>(received) / seconds;
    line += "  " + Size(rate) + "/s";
    // The subtraction is unsigned, so it must not run once `received` exceeds the total. With 12
    // of 150 MiB after 2 s, the rate is 6 MiB/s and 138 / 6 gives "23s left".
    if (total && *total > received && rate > 0) {
      line += "  " + Duration(static_cast<double>(*total - received) / rate) + " left";
    }
  }
  return line;
}

void ProgressLine::Update(uint64_t received, std::optional<uint64_t> total) {
  if (!enabled_) return;
  auto now = now_();
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  std::string text = Render(received, total, std::chrono::duration<double>(now - start_).count());
  std::string out = "\r" + text;
  // A shorter text would leave the end of the old one visible: 27 characters after 30 need three
  // spaces.
  if (text.size() < last_width_) out.append(last_width_ - text.size(), ' ');
  last_width_ = text.size();
  (void)base::WriteAll(fd_, out, "progress line");  // a progress line is never worth failing for
  drawn_ = true;
}

void ProgressLine::Finish() {
  // Clearing `drawn_` below makes a second call harmless, which matters because the destructor
  // calls this again.
  if (!enabled_ || !drawn_) return;
  std::string blank = "\r";
  blank.append(last_width_, ' ').append("\r");
  (void)base::WriteAll(fd_, blank, "progress line");
  drawn_ = false;
}

}  // namespace cmd
