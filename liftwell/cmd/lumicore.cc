// The `lumicore` upgrade command: checks, resolution, prompt, download, verification, staging,
// unpacking, version detection, the versioned install and the documentation bundle.
#include "liftwell/cmd/lumicore.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <ostream>
#include <functional>
#include <thread>

#include "base/cleanup.h"
#include "base/files.h"
#include "base/install_lock.h"
#include "base/paths.h"
#include "httpclient/client.h"
#include "liftwell/cmd/access.h"
#include "liftwell/cmd/command.h"
#include "liftwell/cmd/progress.h"
#include "liftwell/cmd/root.h"
#include "liftwell/internal/downloader/checksum.h"
#include "liftwell/internal/downloader/downloader.h"
#include "liftwell/internal/downloader/metadata.h"
#include "liftwell/internal/downloader/url.h"
#include "liftwell/internal/filevalidator/validator.h"
#include "liftwell/internal/installer/installer.h"
#include "slogger/slogger.h"

namespace cmd {
namespace {

constexpr const char* kLumicoreDescription =
    "Upgrade Lumicore to a specified version or the latest compatible version.\n"
    "\n"
    "This command will download and install the specified version of Lumicore,\n"
    "backing up the existing installation. The installation will be placed in\n"
    "the standard location (/usr/lib/kelvane-server/bin/lumicore-server).\n"
    "\n"
    "Examples:\n"
    "  # Upgrade to the latest stable release version\n"
    "  sudo kelvane-server upgrade lumicore\n"
    "\n"
    "  # Upgrade to a specific stable release version\n"
    "  sudo kelvane-server upgrade lumicore --version 2026.02.0-109\n"
    "\n"
    "  # Upgrade to the latest daily build\n"
    "  sudo kelvane-server upgrade lumicore --latest\n"
    "\n"
    "  # Upgrade to a specific daily build\n"
    "  sudo kelvane-server upgrade lumicore --version 2026.03.0-96 --channel daily\n"
    "\n"
    "  # Upgrade from a local archive file\n"
    "  sudo kelvane-server upgrade lumicore --file /path/to/lumicore.tar.gz\n"
    "\n"
    "  # Upgrade from a local archive with a local docs bundle\n"
    "  sudo kelvane-server upgrade lumicore --file /path/to/lumicore.tar.gz --docs-file /path/to/docs.zip\n"
    "\n"
    "  # Install only the docs bundle for a specific version (from CDN)\n"
    "  sudo kelvane-server upgrade lumicore --docs-only --version 2026.03.0-96\n"
    "\n"
    "  # Install only the docs bundle from a local file\n"
    "  sudo kelvane-server upgrade lumicore --docs-file /path/to/docs.zip --version 2026.03.0-96";

struct UpgradeFlags {
  std::string version;
  std::string file;
  bool latest = false;
  std::string channel = "release";
  bool force = false;
  bool yes = false;
  std::string install_dir = kDefaultLumicoreInstallDir;
  bool docs_only = false;
  std::string docs_file;
  CLI::Option* channel_option = nullptr;

  bool ChannelGiven() const { return channel_option != nullptr && channel_option->count() > 0; }
};

class DocsPrefetch;

// Everything the steps of one run share.
struct Run {
  Run(const RunContext& c, const UpgradeFlags& f, const std::string& b)
      : ctx(c), flags(f), base_url(b), log(slogger::Default().With("component", "lumicore-upgrade")) {}
  const RunContext& ctx;
  const UpgradeFlags& flags;
  const std::string& base_url;
  slogger::Logger log;
  std::shared_ptr<httpclient::Client> client;
  // Declared before the removals so that it is released only after they ran.
  std::optional<base::InstallDirLock> lock;
  base::Cleanups cleanups;
  std::unique_ptr<DocsPrefetch> docs_prefetch;
};

// The error returned when SIGINT/SIGTERM ended a step; main dies by the signal after the removals ran,
// so this text is never shown.
errors::Status interrupted() { return errors::Fail(errors::New("interrupted")); }

// Registers the removal of a temporary object; a failure is logged under `message` and never changes
// the run's result. An empty message removes silently.
void registerRemoval(Run& run, const std::string& path, const char* message) {
  run.cleanups.Add(path, [path, message, log = run.log]() -> errors::Status {
    auto st = base::RemoveAll(path);
    if (!st && message != nullptr) log.Warn(message, "path", path, "error", st.error());
    return errors::Ok();
  });
}

// A removal that may start early on a thread of its own (the extraction directory, once its tree is
// installed, goes while the documentation is handled) and is waited for where removals run.
class EarlyRemoval {
 public:
  explicit EarlyRemoval(std::string path) : path_(std::move(path)) {}
  ~EarlyRemoval() {
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    if (!thread_.joinable() && !done_) thread_ = std::thread([this] { status_ = base::RemoveAll(path_); });
  }
  errors::Status Finish() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!done_) {
      status_ = base::RemoveAll(path_);
    }
    done_ = true;
    return status_;
  }

 private:
  std::string path_;
  std::thread thread_;
  errors::Status status_;
  bool done_ = false;
};

// The install-directory lock, taken once, after any prompt and before anything is fetched or changed.
errors::Status lockInstallDir(Run& run) {
  if (run.lock) return errors::Ok();
  auto lock = base::LockInstallDir(run.flags.install_dir);
  if (!lock) return errors::Fail(lock.error());
  run.lock.emplace(std::move(*lock));
  installer::RemoveLeftovers(run.flags.install_dir);  // what killed runs left behind
  return errors::Ok();
}

// A download with the terminal progress line (drawn only when standard error is a terminal).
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

// The documentation bundle of the version being installed, fetched on a second connection once the
// archive is downloaded, verified and staged, while it is unpacked and installed, so the bundle is usually on disk when
// the documentation step comes. It is used only when the detected version is the resolved one;
// otherwise it is thrown away and the step downloads what it needs, as it would without it. Its
// outcome, success or failure, is reported by the documentation step exactly as that step's own download.
class DocsPrefetch {
 public:
  DocsPrefetch(std::string version, std::string url, std::stop_token outer)
      : version_(std::move(version)),
        url_(std::move(url)),
        client_(newHTTPClient()),
        on_outer_stop_(outer, [this] { stop_.request_stop(); }) {
    thread_ = std::thread([this] {
      downloader::Downloader d = downloader::NewDownloader(*client_);
      result_ = d.DownloadToTempFile(stop_.get_token(), url_, "");
    });
  }
  ~DocsPrefetch() { Discard(); }
  DocsPrefetch(const DocsPrefetch&) = delete;
  DocsPrefetch& operator=(const DocsPrefetch&) = delete;

  const std::string& version() const { return version_; }
  const std::string& url() const { return url_; }

  /// Waits for the download; the caller owns the file from here.
  errors::Result<std::string> Take() {
    if (thread_.joinable()) thread_.join();
    taken_ = true;
    return result_;
  }

  /// Stops the download if it still runs and removes what it fetched, unless it was taken.
  void Discard() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (!taken_ && result_) (void)base::RemoveAll(*result_);
    taken_ = true;
  }

 private:
  std::string version_;
  std::string url_;
  std::shared_ptr<httpclient::Client> client_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> on_outer_stop_;
  errors::Result<std::string> result_ = errors::Fail(errors::New("not fetched"));
  bool taken_ = false;
  std::thread thread_;
};

// The channel whose documentation goes with the installed version: the named channel after --version,
// "release" in every other case (also after --latest).
downloader::Channel docsChannel(const UpgradeFlags& f) {
  if (!f.version.empty()) {
    if (auto ch = downloader::ValidateChannel(f.channel)) return *ch;
  }
  return downloader::Channel("release");
}

// The checks that come before any work, in the order administrators learn them from the messages.
errors::Status checkFlags(UpgradeFlags& f) {
  if (f.docs_only && !f.file.empty()) return errors::Failf("--docs-only cannot be used with --file");
  if (f.docs_only && f.version.empty()) return errors::Failf("--docs-only requires --version to be specified");
  if (!f.docs_file.empty()) {
    if (f.file.empty() && f.version.empty()) {
      return errors::Failf("--docs-file requires --version or --file to be specified");
    }
    // A local docs bundle for a named version, without an archive, can only mean the docs alone.
    if (!f.version.empty() && f.file.empty()) f.docs_only = true;
  }
  if (f.ChannelGiven() && f.version.empty() && !f.latest) {
    return errors::Failf("--channel requires --version or --latest to be specified");
  }
  if (!f.version.empty() || f.latest) {
    if (auto ch = downloader::ValidateChannel(f.channel); !ch) return errors::Fail(ch.error());
  }
  if (f.latest && f.ChannelGiven() && f.channel != "daily") {
    return errors::Failf("--latest only supports the daily channel");
  }
  return errors::Ok();
}

errors::Status runDocsOnly(Run& run) {
  const UpgradeFlags& f = run.flags;
  RETURN_IF_ERROR(lockInstallDir(run));
  if (!f.docs_file.empty()) {
    run.log.Info("Installing Lumicore docs from local file", "version", f.version, "file", f.docs_file);
    if (auto st = installer::InstallDocs(f.docs_file, f.install_dir, f.version); !st) {
      return errors::Fail(errors::Wrap(st.error(), "docs installation failed: {}", st.error().message()));
    }
  } else {
    auto channel = downloader::ValidateChannel(f.channel);
    if (!channel) return errors::Fail(channel.error());
    auto url = downloader::ConstructDocsCDNURL(run.base_url, f.version, *channel);
    if (!url) return errors::Fail(errors::Wrap(url.error(), "failed to construct docs URL: {}", url.error().message()));
    run.log.Info("Downloading Lumicore docs", "version", f.version, "url", *url);
    auto zip = downloadWithProgress(run, *url);
    if (!zip) {
      if (run.ctx.stop.stop_requested()) return interrupted();
      return errors::Fail(errors::Wrap(zip.error(), "docs download failed: {}", zip.error().message()));
    }
    registerRemoval(run, *zip, nullptr);
    if (run.ctx.stop.stop_requested()) return interrupted();
    if (auto st = installer::InstallDocs(*zip, f.install_dir, f.version); !st) {
      return errors::Fail(errors::Wrap(st.error(), "docs installation failed: {}", st.error().message()));
    }
  }
  run.ctx.out << "Successfully installed Lumicore docs for version " << f.version << "\n";
  return errors::Ok();
}

// Step A for the three download cases: resolve, confirm, download, verify, stage. Returns the staging
// path, or nullopt when the administrator declined.
errors::Result<std::optional<std::string>> obtainDownloaded(Run& run) {
  const UpgradeFlags& f = run.flags;
  const RunContext& ctx = run.ctx;
  downloader::ResolvedDownload resolved;
  std::string channel;
  if (f.latest) {
    auto r = downloader::ResolveLatestDaily(ctx.stop, *run.client, run.base_url, downloader::kBuildArch);
    if (!r) return errors::Fail(errors::Wrap(r.error(), "failed to resolve latest daily: {}", r.error().message()));
    resolved = *r;
    channel = "daily";
  } else if (!f.version.empty()) {
    auto ch = downloader::ValidateChannel(f.channel);
    if (!ch) return errors::Fail(ch.error());
    channel = ch->str();
    auto r = downloader::ResolveVersion(ctx.stop, *run.client, run.base_url, f.version, channel,
                                        downloader::kBuildArch);
    if (!r) return errors::Fail(errors::Wrap(r.error(), "version resolution failed: {}", r.error().message()));
    resolved = *r;
  } else {
    auto r = downloader::ResolveLatestRelease(ctx.stop, *run.client, run.base_url, downloader::kBuildArch);
    if (!r) {
      return errors::Fail(
          errors::Wrap(r.error(), "failed to resolve latest stable release: {}", r.error().message()));
    }
    resolved = *r;
    if (!f.yes) {
      auto yes = confirmStableInstall(ctx.in_fd, ctx.out, resolved.Version, resolved.PubDate, ctx.stop);
      if (!yes) return errors::Fail(yes.error());
      if (!*yes) {
        ctx.out << "Upgrade cancelled.\n";
        return std::optional<std::string>();
      }
    }
    run.log.Info("Downloading latest stable release", "version", resolved.Version);
    channel = "release";
  }

  if (channel != "release" && !f.yes) {
    auto yes = confirmNonRelease(ctx.in_fd, ctx.out, resolved.Version, resolved.PubDate, channel, ctx.stop);
    if (!yes) return errors::Fail(yes.error());
    if (!*yes) {
      ctx.out << "Upgrade cancelled.\n";
      return std::optional<std::string>();
    }
  }
  RETURN_IF_ERROR(lockInstallDir(run));

  run.log.Info("Downloading Lumicore", "version", resolved.Version, "channel", channel, "url", resolved.URL);
  auto temp = downloadWithProgress(run, resolved.URL);
  if (!temp) {
    if (ctx.stop.stop_requested()) return errors::Fail(interrupted().error());
    run.log.Error("Download failed", "url", resolved.URL, "error", temp.error());
    return errors::Fail(errors::Wrap(temp.error(), "download failed: {}", temp.error().message()));
  }
  registerRemoval(run, *temp, "Failed to clean up temp file");
  if (ctx.stop.stop_requested()) return errors::Fail(interrupted().error());

  // The digest is computed while the archive is validated and copied to its staging file: both only
  // read the download, and a staged copy of an archive whose digest turns out wrong is removed unused.
  errors::Result<std::string> staged = errors::Fail(errors::New("not staged"));
  if (!resolved.SHA256Hash.empty()) {
    run.log.Debug("Verifying checksum", "expected", resolved.SHA256Hash);
    errors::Status sum;
    std::thread checker([&sum, &temp, &resolved] { sum = downloader::VerifyChecksum(*temp, resolved.SHA256Hash); });
    staged = filevalidator::ValidateAndStageFile(*temp, "");
    checker.join();
    if (!sum) {
      if (staged) (void)base::RemoveAll(*staged);
      return errors::Fail(errors::Wrap(sum.error(), "checksum verification failed: {}", sum.error().message()));
    }
    run.log.Info("Checksum verified");
    run.log.Debug("Download complete, validating and staging", "tempFile", *temp);
  } else {
    run.log.Debug("Download complete, validating and staging", "tempFile", *temp);
    staged = filevalidator::ValidateAndStageFile(*temp, "");
  }
  if (!staged) {
    run.log.Error("Failed to validate and stage downloaded file", "error", staged.error());
    return errors::Fail(
        errors::Wrap(staged.error(), "downloaded file validation failed: {}", staged.error().message()));
  }
  registerRemoval(run, *staged, "Failed to clean up staging file");
  // Only an archive that arrived whole and matched its digest is worth its documentation: from here the
  // bundle comes on a second connection while the archive is unpacked and installed.
  if (auto docs_url = downloader::ConstructDocsCDNURL(run.base_url, resolved.Version, docsChannel(f))) {
    run.docs_prefetch = std::make_unique<DocsPrefetch>(resolved.Version, *docs_url, ctx.stop);
  }
  run.log.Info("Lumicore downloaded and staged successfully", "version", resolved.Version, "channel", channel,
               "stagingPath", *staged);
  return std::optional<std::string>(*staged);
}

// Step A for a local archive: validated and staged; the administrator's own file is never touched.
errors::Result<std::string> obtainLocal(Run& run) {
  const UpgradeFlags& f = run.flags;
  RETURN_IF_ERROR(lockInstallDir(run));
  run.log.Info("Validating and staging Lumicore archive from local file", "file", f.file);
  auto staged = filevalidator::ValidateAndStageFile(f.file, "");
  if (!staged) {
    run.log.Error("Failed to validate and stage file", "file", f.file, "error", staged.error());
    return errors::Fail(errors::Wrap(staged.error(), "file validation failed: {}", staged.error().message()));
  }
  registerRemoval(run, *staged, "Failed to clean up staging file");
  run.log.Info("File validated and staged successfully", "originalFile", f.file, "stagingPath", *staged);
  return *staged;
}

// Step C: the documentation bundle. Never fails the run.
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
    auto url = downloader::ConstructDocsCDNURL(run.base_url, version, docsChannel(f));
    if (!url) {
      run.log.Warn("Failed to construct docs URL, skipping docs install", "error", url.error());
      out << "Warning: Could not install Lumicore docs bundle.\n";
      return;
    }
    run.log.Info("Downloading Lumicore docs", "url", *url);
    errors::Result<std::string> temp = errors::Fail(errors::New("not fetched"));
    if (run.docs_prefetch && run.docs_prefetch->version() == version && run.docs_prefetch->url() == *url) {
      temp = run.docs_prefetch->Take();
    } else {
      if (run.docs_prefetch) run.docs_prefetch->Discard();
      temp = downloadWithProgress(run, *url);
    }
    if (!temp) {
      if (run.ctx.stop.stop_requested()) return;
      run.log.Warn("Failed to download docs bundle, skipping", "error", temp.error());
      out << "Warning: Could not download Lumicore docs bundle.\n";
      return;
    }
    registerRemoval(run, *temp, nullptr);
    if (run.ctx.stop.stop_requested()) return;
    zip = *temp;
  }
  if (auto st = installer::InstallDocs(zip, f.install_dir, version); !st) {
    run.log.Warn("Failed to install docs bundle, skipping", "error", st.error());
    out << "Warning: Could not install Lumicore docs bundle.\n";
    return;
  }
  out << "Successfully installed Lumicore docs.\n";
}

errors::Status runInstall(Run& run) {
  const UpgradeFlags& f = run.flags;
  const RunContext& ctx = run.ctx;

  // Step A: a validated private copy of the archive.
  std::string staged;
  if (!f.file.empty()) {
    staged = TRY(obtainLocal(run));
  } else {
    auto got = TRY(obtainDownloaded(run));
    if (!got) return errors::Ok();  // declined
    staged = *got;
  }
  if (ctx.stop.stop_requested()) return interrupted();

  // Step B: unpack, ask the server binary for its version, install under that version's name.
  run.log.Info("Extracting archive...");
  auto extracted = installer::ExtractArchive(staged, "", ctx.stop);
  if (!extracted) {
    if (ctx.stop.stop_requested()) return interrupted();
    run.log.Error("Failed to extract archive", "error", extracted.error());
    return errors::Fail(errors::Wrap(extracted.error(), "extraction failed: {}", extracted.error().message()));
  }
  auto extracted_removal = std::make_shared<EarlyRemoval>(extracted->ExtractedDir);
  run.cleanups.Add(extracted->ExtractedDir, [extracted_removal, path = extracted->ExtractedDir, log = run.log] {
    auto st = extracted_removal->Finish();
    if (!st) log.Warn("Failed to clean up extraction directory", "path", path, "error", st.error());
    return errors::Ok();
  });
  if (ctx.stop.stop_requested()) return interrupted();

  run.log.Info("Detecting version...");
  auto version = installer::DetectVersion(extracted->BinaryPath, ctx.stop);
  if (!version) {
    if (ctx.stop.stop_requested()) return interrupted();
    run.log.Error("Failed to detect version", "error", version.error());
    return errors::Fail(errors::Wrap(version.error(), "version detection failed: {}", version.error().message()));
  }
  run.log.Info("Detected Lumicore version", "version", *version);
  if (ctx.stop.stop_requested()) return interrupted();

  run.log.Info("Installing Lumicore...", "version", *version);
  auto installed = installer::InstallToDir(base::Join(extracted->ExtractedDir, extracted->ArchiveRootDir),
                                           *version, f.install_dir, f.force);
  if (!installed) {
    run.log.Error("Failed to install", "error", installed.error());
    return errors::Fail(errors::Wrap(installed.error(), "installation failed: {}", installed.error().message()));
  }
  ctx.out << "Successfully installed Lumicore " << *version << " to " << *installed << "\n";
  ctx.out << "To remove old versions, run: sudo kelvane-server upgrade lumicore cleanup --keep " << *version
          << "\n";
  ctx.out.flush();  // before the documentation step's log records, when both streams go to one file
  // The unpacked tree is not needed any more: it is removed while the documentation is handled.
  extracted_removal->Start();
  if (ctx.stop.stop_requested()) return interrupted();

  // Step C: documentation, never fatal.
  installDocsBestEffort(run, *version);
  if (ctx.stop.stop_requested()) return interrupted();

  ctx.out << "Note: Restart Vexla Forgewell for the new version to take effect.\n";
  return errors::Ok();
}

errors::Status runUpgrade(const RunContext& ctx, UpgradeFlags flags, const std::string& base_url) {
  RETURN_IF_ERROR(checkFlags(flags));

  Run run(ctx, flags, base_url);
  run.log.Info("Lumicore upgrade command invoked");
  run.log.Debug("Parsed flags", "version", flags.version, "file", flags.file, "channel", flags.channel, "force",
                flags.force, "install-dir", flags.install_dir);
  RETURN_IF_ERROR(checkInstallDirWritable(flags.install_dir));
  run.client = newHTTPClient();
  if (flags.docs_only) return runDocsOnly(run);
  return runInstall(run);
}

}  // namespace

CLI::App* newLumicoreCommand(CLI::App* parent, const std::string& base_url) {
  CLI::App* cmd = AddCommand(parent, "lumicore", "Upgrade Lumicore to a specified or latest version",
                             kLumicoreDescription);
  auto flags = std::make_shared<UpgradeFlags>();
  CLI::Option* version = cmd->add_option("--version", flags->version, "Specific version to install (e.g., 2026.02.0)");
  CLI::Option* file = cmd->add_option(
      "-f,--file", flags->file, "Path to a local Lumicore archive file to install instead of downloading");
  CLI::Option* latest = cmd->add_flag("--latest", flags->latest, "Install the latest daily build");
  AddExclusiveGroup(cmd, {version, file, latest});
  flags->channel_option = cmd->add_option("--channel", flags->channel,
                                          "Release channel to download from: release, daily (default: release)");
  cmd->add_flag("--force", flags->force,
                "Force installation even if version already exists (performs clean reinstall)");
  cmd->add_flag("-y,--yes", flags->yes, "Skip confirmation prompts (useful for non-interactive environments)")
      ->group("");
  cmd->add_option("--install-dir", flags->install_dir, "Installation directory for Lumicore")->group("");
  cmd->add_flag("--docs-only", flags->docs_only, "Install only the Lumicore docs bundle");
  cmd->add_option("--docs-file", flags->docs_file,
                  "Path to a local Lumicore docs zip file to install. When used with --version (without --file), "
                  "implies --docs-only");
  SetAction(cmd, [flags, base_url](const RunContext& ctx) { return runUpgrade(ctx, *flags, base_url); });
  newLumicoreCleanupCommand(cmd);
  return cmd;
}

}  // namespace cmd
