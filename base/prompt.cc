#include "base/prompt.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/files.h"

namespace base {
namespace {

constexpr size_t kMaxLine = 64 * 1024;  // the longest answer line taken

}  // namespace

errors::Result<std::optional<std::string>> ReadAnswerLine(int fd, std::stop_token stop) {
  auto failed = [](int err) {
    return errors::Fail(errors::FromErrno(err), "read answer");
  };
  // A pipe that the stop callback writes to wakes the poll, so an interrupt ends a waiting prompt.
  int wake[2] = {-1, -1};
  if (stop.stop_possible() && ::pipe2(wake, O_CLOEXEC) != 0) return failed(errno);
  UniqueFd wake_read(wake[0]), wake_write(wake[1]);  // closed after the callback below is gone
  std::stop_callback on_stop(stop, [w = wake[1]] {
    char c = 1;
    [[maybe_unused]] auto n = ::write(w, &c, 1);
  });

  std::string line;
  for (;;) {
    if (wake[0] >= 0) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      if (fds[1].revents & POLLIN) return errors::Failf("read answer: interrupted");
    }
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;  // end of input
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (line.size() >= kMaxLine) return errors::Failf("read answer: line longer than 64 KiB");
    line.push_back(c);
  }
  if (line.empty()) return std::optional<std::string>();
  if (line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

bool IsYes(const std::optional<std::string>& answer) {
  if (!answer) return false;
  const std::string& a = *answer;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = a.size();
  while (b < e && is_space(a[b])) ++b;
  while (e > b && is_space(a[e - 1])) --e;
  return e - b == 1 && (a[b] == 'y' || a[b] == 'Y');
}

}  // namespace base
