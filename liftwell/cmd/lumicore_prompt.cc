// The confirmation prompts of the `lumicore` commands.
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <unistd.h>

#include "base/prompt.h"
#include "liftwell/cmd/lumicore.h"
#include "liftwell/cmd/lumicore_internal.h"

namespace cmd {
namespace {


// Asks, then reads the answer: yes only for "y"/"Y"; anything else (the end of input too) is no.
errors::Result<bool> ask(int in_fd, std::ostream& out, std::stop_token stop) {
  // The questions end without a newline, so without this flush the text could still sit in the
  // stream's buffer while the read below waits for an answer.
  out.flush();
  auto answer = base::ReadAnswerLine(in_fd, stop);
  // A failed or interrupted read stays an error instead of becoming a plain no, so callers can
  // tell the two apart.
  if (!answer) return errors::Fail(answer.error());
  return base::IsYes(*answer);
}

}  // namespace

errors::Result<bool> confirmStableInstall(int in_fd, std::ostream& out, std::string_view version,
                                          std::string_view pub_date, std::stop_token stop) {
  std::string shown(version);
  // The date goes only into the first line: "2026.02.0-109" with "2026-02-03" is shown as
  // "2026.02.0-109 (2026-02-03)", while the question names the bare version.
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
  // `title[0]` exists because an empty channel was replaced by "non-release" above. The cast to
  // unsigned char is needed since toupper is undefined for negative char values. "daily" becomes
  // "Daily" here, while `label` keeps its lower case for the middle of the warning.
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
  // An empty list still prints the heading and asks.
  for (const auto& v : versions) out << "  " << v << "\n";
  out << "Remove these versions? [y/N]: ";
  return ask(in_fd, out, stop);
}

}  // namespace cmd
