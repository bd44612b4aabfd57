/*
 * Helpers that the steps of an upgrade call on one shared Run: they take the install lock, queue
 * the removal of temporary paths, download with a progress line and pick the documentation
 * channel. The lock and the queued removals stay in the Run, so they outlast the helper that made
 * them.
 */
#include "liftwell/cmd/lumicore_run.h"

#include <CLI/CLI.hpp>

#include "base/files.h"
#include "base/interrupt.h"
#include "liftwell/cmd/progress.h"
#include "liftwell/internal/downloader/downloader.h"
#include "liftwell/internal/installer/installer.h"

namespace cmd::lumicore_upgrade {

// The channel string cannot tell a typed `--channel release` from the default, so the parser's
// count decides.
bool UpgradeFlags::ChannelGiven() const { return channel_option != nullptr && channel_option->count() > 0; }

errors::Status interrupted() { return errors::Fail(base::ErrInterrupted()); }

void registerRemoval(Run& run, const std::string& path, const char* message) {
  // The path and the logger are captured by value, but `message` only as a pointer, so its text
  // must still exist when the removals run, as a string literal does.
  run.cleanups.Add(path, [path, message, log = run.log]() -> errors::Status {
    auto st = base::RemoveAll(path);
    if (!st && message != nullptr) log.Warn(message, "path", path, "error", st.error());
    return errors::Ok();
  });
}

errors::Status lockInstallDir(Run& run) {
  if (run.lock) return errors::Ok();
  auto lock = base::LockInstallDir(run.flags.install_dir);
  if (!lock) return errors::Fail(lock.error());
  run.lock.emplace(std::move(*lock));
  // Done under the lock, so that the temporary files of another run holding it are not taken for
  // leftovers.
  installer::RemoveLeftovers(run.flags.install_dir);  // what killed runs left behind
  return errors::Ok();
}

errors::Result<std::string> downloadWithProgress(Run& run, const std::string& url) {
  downloader::Downloader d = downloader::NewDownloader(*run.client);
  ProgressLine progress(2);
  if (progress.enabled()) {
    d.progress = [&progress](uint64_t got, std::optional<uint64_t> total) { progress.Update(got, total); };
  }
  auto path = d.DownloadToTempFile(run.ctx.stop, url, "");
  progress.Finish();
  return path;
}

downloader::Channel docsChannel(const Run& run) {
  if (!run.flags.version.empty()) return run.channel;
  return downloader::Channel("release");
}

}  // namespace cmd::lumicore_upgrade
