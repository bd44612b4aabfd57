/*
 * Reads a confirmation answer from a descriptor one byte at a time and decides whether it means
 * yes. When the stop token can fire, each pass of the loop first waits on a Waiter, so a stop
 * request can end a read that would otherwise block. IsYes takes the optional text that comes back
 * and counts a missing answer as no.
 */
#include "base/prompt.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "base/interrupt.h"
#include "base/wait.h"

namespace base {
namespace {

constexpr size_t kMaxLine = 64 * 1024;  // the longest answer line taken

}  // namespace

errors::Result<std::optional<std::string>> ReadAnswerLine(int fd, std::stop_token stop) {
  auto failed = [](const errors::Error& cause) { return errors::Fail(cause, "read answer"); };
  // Without a token that can fire, the read itself is the wait.
  const bool stoppable = stop.stop_possible();
  Waiter waiter(std::move(stop));
  if (auto watched = waiter.status(); !watched) return failed(watched.error());

  std::string line;
  for (;;) {
    if (stoppable) {
      auto waited = waiter.ForFd(fd, POLLIN);
      if (!waited) return failed(waited.error());
      if (*waited == Waited::kStopped) return failed(ErrInterrupted());  // "read answer: interrupted"
    }
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errors::FromErrno(errno));
    }
    if (n == 0) break;  // end of input
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Tested before the byte is added, so a line of exactly 65536 bytes passes and one more byte
    // fails. A carriage return counts too, as it is dropped only at the line's end.
    if (line.size() >= kMaxLine) return errors::Failf("read answer: line longer than 64 KiB");
    line.push_back(c);
  }
  // A lone "\r" before the end of input is not empty here, so it gives an empty answer instead of
  // none.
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
  // For " y\t", b stops at 1 and e at 2, leaving one byte to compare; "yes" leaves three. The
  // length test comes first, so a blank answer never reaches a[b].
  return e - b == 1 && (a[b] == 'y' || a[b] == 'Y');
}

}  // namespace base
