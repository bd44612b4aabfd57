// The documentation bundle of the `lumicore` upgrade: step C of an install, and --docs-only.
#include <cerrno>
#include <ostream>

#include "base/tempfile.h"
#include "liftwell/cmd/lumicore_run.h"
#include "liftwell/internal/downloader/downloader.h"
#include "liftwell/internal/installer/installer.h"

namespace cmd::lumicore_upgrade {
namespace {

// The bundle of `version` from the CDN: the prefetched one when it is for this version and address,
// otherwise a download of its own (the prefetch, if any, is thrown away).
errors::Result<std::string> fetchDocs(Run& run, const std::string& version, const std::string& url) {
  // The prefetch is started in obtainDownloaded from the resolved version and docsChannel(run),
  // and installDocsBestEffort builds its URL from the same channel, so the two normally agree. A
  // different version, or no prefetch at all, ends in the download below.
  if (run.docs_prefetch && run.docs_prefetch->version() == version && run.docs_prefetch->url() == url) {
    return run.docs_prefetch->Take();
  }
  if (run.docs_prefetch) run.docs_prefetch->Discard();
  return downloadWithProgress(run, url);
}

}  // namespace

// Returns nothing because the documentation must not fail an install: each error below ends in a
// log entry and a one-line warning, then a plain return. A --docs-file wins over --file, and the
// CDN is asked only when neither is given.
void installDocsBestEffort(Run& run, const std::string& version) {
  const UpgradeFlags& f = run.flags;
  std::ostream& out = run.ctx.out;
  std::string zip;
  if (!f.docs_file.empty()) {
    run.log.Info("Installing Lumicore docs from local file", "file", f.docs_file);
    zip = f.docs_file;
  } else if (!f.file.empty()) {
    out << "Note: Lumicore docs were not installed. To add locally hosted documentation, re-run with "
           "--docs-file or use --docs-only --version.\n";
    return;
  } else {
    auto url = downloader::ConstructDocsCDNURL(run.base_url, version, docsChannel(run));
    if (!url) {
      run.log.Warn("Failed to construct docs URL, skipping docs install", "error", url.error());
      out << "Warning: Could not install Lumicore docs bundle.\n";
      return;
    }
    run.log.Info("Downloading Lumicore docs", "url", *url);
    auto temp = fetchDocs(run, version, *url);
    if (!temp) {
      // An interrupted transfer also comes back as an error. It gets no warning here, and since
      // this function reports no status, the caller has to look at the stop token itself.
      if (run.ctx.stop.stop_requested()) return;
      run.log.Warn("Failed to download docs bundle, skipping", "error", temp.error());
      out << "Warning: Could not download Lumicore docs bundle.\n";
      return;
    }
    // Registered before the stop check, so that a bundle that arrived just before an interrupt is
    // removed too.
    registerRemoval(run, *temp, nullptr);
    if (run.ctx.stop.stop_requested()) return;
    zip = *temp;
  }
  // Declared outside the block so that the status outlives the flush object, whose scope ends
  // before the result is reported.
  errors::Status installed = errors::Ok();
  {
    // The unpacked documentation goes to disk while it is unpacked; the flush before it appears has
    // little left then.
    installer::BackgroundFlush flush(f.install_dir.empty() ? std::string(".") : f.install_dir);
    installed = installer::InstallDocs(zip, f.install_dir, version);
  }
  if (auto& st = installed; !st) {
    run.log.Warn("Failed to install docs bundle, skipping", "error", st.error());
    out << "Warning: Could not install Lumicore docs bundle.\n";
    return;
  }
  out << "Successfully installed Lumicore docs.\n";
}

// Here the documentation is the whole job, so errors are returned instead of warned about. The
// lock is taken first and so covers the download as well as the unpacking.
errors::Status runDocsOnly(Run& run) {
  const UpgradeFlags& f = run.flags;
  RETURN_IF_ERROR(lockInstallDir(run));
  if (!f.docs_file.empty()) {
    run.log.Info("Installing Lumicore docs from local file", "version", f.version, "file", f.docs_file);
    if (auto st = installer::InstallDocs(f.docs_file, f.install_dir, f.version); !st) {
      return errors::Fail(st.error(), "docs installation failed");
    }
  } else {
    auto url = downloader::ConstructDocsCDNURL(run.base_url, f.version, run.channel);
    if (!url) return errors::Fail(url.error(), "failed to construct docs URL");
    run.log.Info("Downloading Lumicore docs", "version", f.version, "url", *url);
    auto zip = downloadWithProgress(run, *url);
    if (!zip) {
      // Asked first, so that an interrupt is reported as one and not as a failed download.
      if (run.ctx.stop.stop_requested()) return interrupted();
      return errors::Fail(downloader::WrapDownloadFailure(zip.error(), "docs download failed"));
    }
    // Only the downloaded bundle is registered for removal; a --docs-file stays where the
    // administrator put it.
    registerRemoval(run, *zip, nullptr);
    if (run.ctx.stop.stop_requested()) return interrupted();
    if (auto st = installer::InstallDocs(*zip, f.install_dir, f.version); !st) {
      return errors::Fail(st.error(), "docs installation failed");
    }
  }
  run.ctx.out << "Successfully installed Lumicore docs for version " << f.version << "\n";
  return errors::Ok();
}

}  // namespace cmd::lumicore_upgrade
