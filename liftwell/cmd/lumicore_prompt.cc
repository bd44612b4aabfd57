// The confirmation prompts of the `lumicore` commands.
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <unistd.h>

#include "base/prompt.h"
#include "liftwell/cmd/lumicore.h"

namespace cmd {
namespace {

constexpr size_t kMaxAnswer = 64 * 1024;

// Asks, then reads the answer: yes only for "y"/"Y"; anything else (the end of input too) is no.
errors::Result<bool> ask(int in_fd, std::ostream& out, std::stop_token stop) {
  out.flush();
  auto answer = readAnswer(in_fd, stop);
  if (!answer) return errors::Fail(answer.error());
  return base::IsYes(*answer);
}

}  // namespace

errors::Result<std::optional<std::string>> readAnswer(int in_fd, std::stop_token stop) {
  // A pipe that the stop callback writes to wakes the poll, so an interrupt ends a waiting prompt.
  int wake[2] = {-1, -1};
  if (stop.stop_possible() && ::pipe2(wake, O_CLOEXEC) != 0) {
    return errors::Fail(errors::Wrap(errors::FromErrno(errno), "read answer: {}", errors::ErrnoText(errno)));
  }
  struct Closer {
    int* fds;
    ~Closer() {
      if (fds[0] >= 0) ::close(fds[0]);
      if (fds[1] >= 0) ::close(fds[1]);
    }
  } closer{wake};
  std::stop_callback on_stop(stop, [w = wake[1]] {
    char c = 1;
    [[maybe_unused]] auto n = ::write(w, &c, 1);
  });

  std::string line;
  for (;;) {
    if (wake[0] >= 0) {
      struct pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(errors::Wrap(errors::FromErrno(errno), "read answer: {}", errors::ErrnoText(errno)));
      }
      if (fds[1].revents & POLLIN) return errors::Fail(errors::New("read answer: interrupted"));
    }
    char c;
    ssize_t n = ::read(in_fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return errors::Fail(errors::Wrap(errors::FromErrno(e), "read answer: {}", errors::ErrnoText(e)));
    }
    if (n == 0) break;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    if (line.size() >= kMaxAnswer) return errors::Fail(errors::New("read answer: line longer than 64 KiB"));
    line.push_back(c);
  }
  if (line.empty()) return std::optional<std::string>();
  if (line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

errors::Result<bool> confirmStableInstall(int in_fd, std::ostream& out, std::string_view version,
                                          std::string_view pub_date, std::stop_token stop) {
  std::string shown(version);
  if (!pub_date.empty()) shown += " (" + std::string(pub_date) + ")";
  out << "Latest stable release: " << shown << "\n";
  out << "Install Lumicore " << version << "? [y/N]: ";
  return ask(in_fd, out, stop);
}

errors::Result<bool> confirmNonRelease(int in_fd, std::ostream& out, std::string_view version,
                                       std::string_view pub_date, std::string_view channel,
                                       std::stop_token stop) {
  std::string description = "version " + std::string(version);
  if (!pub_date.empty()) description += ", published " + std::string(pub_date);
  std::string label = channel.empty() ? "non-release" : std::string(channel);
  std::string title = label;
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  out << "WARNING: You are about to install a " << label << " build of Lumicore (" << description << ").\n";
  out << title << " builds may be unstable and are not recommended for production use.\n";
  out << "Continue? [y/N]: ";
  return ask(in_fd, out, stop);
}

errors::Result<bool> confirmCleanup(int in_fd, std::ostream& out, const std::vector<std::string>& versions,
                                    std::stop_token stop) {
  out << "WARNING: Ensure these versions are not in use by the server or active sessions before removing.\n";
  out << "Check the active version with: sudo kelvane-server lumicore-version\n";
  out << "The following version(s) will be removed:\n";
  for (const auto& v : versions) out << "  " << v << "\n";
  out << "Remove these versions? [y/N]: ";
  return ask(in_fd, out, stop);
}

}  // namespace cmd
