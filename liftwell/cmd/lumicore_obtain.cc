// Step A of the `lumicore` upgrade: a validated private copy of the archive, downloaded or local.
#include <ostream>
#include <thread>

#include "base/files.h"
#include "liftwell/cmd/lumicore_run.h"
#include "liftwell/cmd/root.h"
#include "liftwell/internal/downloader/checksum.h"
#include "liftwell/internal/downloader/downloader.h"
#include "liftwell/internal/downloader/metadata.h"
#include "liftwell/internal/filevalidator/validator.h"

namespace cmd::lumicore_upgrade {
namespace {

// The resolution and the confirmation; nullopt when the administrator declined.
errors::Result<std::optional<Resolved>> resolveAndConfirm(Run& run) {
  // At most one question is asked. Without --latest or --version the build is always a "release"
  // one, so the first prompt rules out the second. A --version on the release channel is asked
  // about by neither, and --yes skips both.
  const UpgradeFlags& f = run.flags;
  const RunContext& ctx = run.ctx;
  Resolved resolved = TRY(resolveBuild(run));
  if (!f.latest && f.version.empty()) {
    const downloader::ResolvedDownload& r = resolved.download;
    if (!f.yes) {
      auto yes = confirmStableInstall(ctx.in_fd, ctx.out, r.Version, r.PubDate, ctx.stop);
      if (!yes) return errors::Fail(yes.error());
      if (!*yes) {
        ctx.out << "Upgrade cancelled.\n";
        return std::nullopt;
      }
    }
    run.log.Info("Downloading latest stable release", "version", r.Version);
  }

  const downloader::ResolvedDownload& d = resolved.download;
  // --latest always resolves to the "daily" channel, so it comes through here unless --yes is
  // given.
  if (resolved.channel != "release" && !f.yes) {
    auto yes = confirmNonRelease(ctx.in_fd, ctx.out, d.Version, d.PubDate, resolved.channel, ctx.stop);
    if (!yes) return errors::Fail(yes.error());
    if (!*yes) {
      ctx.out << "Upgrade cancelled.\n";
      return std::nullopt;
    }
  }
  return resolved;
}

// The downloaded archive validated and copied to its staging file, the digest checked alongside: both
// only read the download, and a staged copy of an archive whose digest turns out wrong is removed unused.
errors::Result<std::string> verifyAndStage(Run& run, const std::string& temp, const std::string& sha256) {
  // A placeholder that both branches below overwrite.
  errors::Result<std::string> staged = errors::Failf("not staged");
  if (!sha256.empty()) {
    run.log.Debug("Verifying checksum", "expected", sha256);
    errors::Status sum;
    // The thread works on references to locals and parameters of this call, so it must be joined
    // before any return and before `sum` is read. Destroying a std::thread that is still joinable
    // ends the process.
    std::thread checker([&sum, &temp, &sha256] { sum = downloader::VerifyChecksum(temp, sha256); });
    staged = filevalidator::ValidateAndStageFile(temp, "");
    checker.join();
    // Judged before the staging result, so a damaged download is reported as a checksum failure
    // even when validation rejected it too. The staged copy is removed by hand because the caller
    // registers it for removal only after success.
    if (!sum) {
      if (staged) (void)base::RemoveAll(*staged);
      return errors::Fail(sum.error(), "checksum verification failed");
    }
    run.log.Info("Checksum verified");
    run.log.Debug("Download complete, validating and staging", "tempFile", temp);
  } else {
    run.log.Debug("Download complete, validating and staging", "tempFile", temp);
    staged = filevalidator::ValidateAndStageFile(temp, "");
  }
  if (!staged) {
    run.log.Error("Failed to validate and stage downloaded file", "error", staged.error());
    return errors::Fail(staged.error(), "downloaded file validation failed");
  }
  return staged;
}

}  // namespace

// --latest comes before --version, and with neither the newest stable release is taken. Both the
// upgrade and --check resolve here, so they agree on the build for the same flags. `run.client`
// must be set beforehand, as runCheck does. The channel returned is the one the build was looked
// up in, which for --latest and the default does not depend on run.channel.
errors::Result<Resolved> resolveBuild(Run& run) {
  const UpgradeFlags& f = run.flags;
  const RunContext& ctx = run.ctx;
  if (f.latest) {
    auto r = downloader::ResolveLatestDaily(ctx.stop, *run.client, run.base_url, downloader::kBuildArch);
    if (!r) return errors::Fail(r.error(), "failed to resolve latest daily");
    return Resolved{*r, "daily"};
  }
  if (!f.version.empty()) {
    auto r = downloader::ResolveVersion(ctx.stop, *run.client, run.base_url, f.version, run.channel.str(),
                                        downloader::kBuildArch);
    if (!r) return errors::Fail(r.error(), "version resolution failed");
    return Resolved{*r, run.channel.str()};
  }
  auto r = downloader::ResolveLatestRelease(ctx.stop, *run.client, run.base_url, downloader::kBuildArch);
  if (!r) return errors::Fail(r.error(), "failed to resolve latest stable release");
  return Resolved{*r, "release"};
}

// An empty optional is a success that means the administrator declined; nothing has been locked or
// downloaded by then.
errors::Result<std::optional<std::string>> obtainDownloaded(Run& run) {
  const RunContext& ctx = run.ctx;
  auto confirmed = TRY(resolveAndConfirm(run));
  if (!confirmed) return std::optional<std::string>();
  const downloader::ResolvedDownload& resolved = confirmed->download;
  // Taken after the prompts, so that an unanswered question does not hold up other commands, and
  // before the download, so that the wait for another run comes first.
  RETURN_IF_ERROR(lockInstallDir(run));

  run.log.Info("Downloading Lumicore", "version", resolved.Version, "channel", confirmed->channel, "url",
               resolved.URL);
  auto temp = downloadWithProgress(run, resolved.URL);
  if (!temp) {
    if (ctx.stop.stop_requested()) return errors::Fail(interrupted().error());
    run.log.Error("Download failed", "url", resolved.URL, "error", temp.error());
    return errors::Fail(downloader::WrapDownloadFailure(temp.error(), "download failed"));
  }
  // Each file is registered as soon as its path is known, ahead of the next step that can return,
  // so that an interrupt or a failed validation leaves no copy behind.
  registerRemoval(run, *temp, "Failed to clean up temp file");
  if (ctx.stop.stop_requested()) return errors::Fail(interrupted().error());

  const std::string staged = TRY(verifyAndStage(run, *temp, resolved.SHA256Hash));
  registerRemoval(run, staged, "Failed to clean up staging file");
  // Only an archive that arrived whole and matched its digest is worth its documentation: from here the
  // bundle comes on a second connection while the archive is unpacked and installed.
  if (auto docs_url = downloader::ConstructDocsCDNURL(run.base_url, resolved.Version, docsChannel(run))) {
    // Runs on a client of its own beside the install; fetchDocs picks up the result. If no URL
    // could be built, nothing is said here, because installDocsBestEffort builds it again and
    // gives the warning.
    run.docs_prefetch = std::make_unique<downloader::Prefetch>(resolved.Version, *docs_url, newHTTPClient(), ctx.stop);
  }
  run.log.Info("Lumicore downloaded and staged successfully", "version", resolved.Version, "channel",
               confirmed->channel, "stagingPath", staged);
  return std::optional<std::string>(staged);
}

// A local archive needs no resolution, prompt or digest, only the lock and the validator. The
// staged copy is what gets registered for removal, so the administrator's own file is left in
// place.
errors::Result<std::string> obtainLocal(Run& run) {
  const UpgradeFlags& f = run.flags;
  RETURN_IF_ERROR(lockInstallDir(run));
  run.log.Info("Validating and staging Lumicore archive from local file", "file", f.file);
  auto staged = filevalidator::ValidateAndStageFile(f.file, "");
  if (!staged) {
    run.log.Error("Failed to validate and stage file", "file", f.file, "error", staged.error());
    return errors::Fail(staged.error(), "file validation failed");
  }
  registerRemoval(run, *staged, "Failed to clean up staging file");
  run.log.Info("File validated and staged successfully", "originalFile", f.file, "stagingPath", *staged);
  return *staged;
}

}  // namespace cmd::lumicore_upgrade
