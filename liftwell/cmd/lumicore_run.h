// What the steps of one `lumicore` upgrade share: the parsed flags, the run's state (client, lock,
// removals, the documentation prefetch) and the helpers every step uses. Private to the command.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/cleanup.h"
#include "base/install_lock.h"
#include "errors/error.h"
#include "httpclient/client.h"
#include "liftwell/cmd/command.h"
#include "liftwell/cmd/lumicore.h"
#include "liftwell/cmd/lumicore_internal.h"
#include "liftwell/internal/downloader/metadata.h"
#include "liftwell/internal/downloader/prefetch.h"
#include "liftwell/internal/downloader/url.h"
#include "slogger/slogger.h"

namespace CLI {
class Option;
}

namespace cmd::lumicore_upgrade {

struct UpgradeFlags {
  std::string version;
  std::string file;
  bool latest = false;
  std::string channel = "release";  // as typed; the run uses the channel checkFlags parsed from it
  bool force = false;
  bool yes = false;
  std::string install_dir = kDefaultLumicoreInstallDir;
  bool docs_only = false;
  std::string docs_file;
  bool check = false;  // --check: say whether the build the flags name is installed, change nothing
  bool json = false;   // with --check: the answer as a JSON document
  CLI::Option* channel_option = nullptr;

  bool ChannelGiven() const;
};

// Everything the steps of one run share.
struct Run {
  Run(const RunContext& c, const UpgradeFlags& f, downloader::Channel ch, const std::string& b)
      : ctx(c),
        flags(f),
        channel(std::move(ch)),
        base_url(b),
        log(slogger::Default().With("component", "lumicore-upgrade")) {}
  const RunContext& ctx;
  const UpgradeFlags& flags;
  // The channel named by the flags, parsed once when they were checked ("release" unless a version or
  // --latest was given, as a channel means nothing without one).
  const downloader::Channel channel;
  const std::string& base_url;
  slogger::Logger log;
  std::shared_ptr<httpclient::Client> client;
  // Declared before the removals so that it is released only after they ran.
  std::optional<base::InstallDirLock> lock;
  base::Cleanups cleanups;
  std::unique_ptr<downloader::Prefetch> docs_prefetch;
};

/// The error returned when SIGINT/SIGTERM ended a step (base::ErrInterrupted); main dies by the signal
/// after the removals ran, so this text is never shown.
errors::Status interrupted();

/// Registers the removal of a temporary object; a failure is logged under `message` and never changes
/// the run's result. A null message removes silently.
void registerRemoval(Run& run, const std::string& path, const char* message);

/// The install-directory lock, taken once, after any prompt and before anything is fetched or changed.
errors::Status lockInstallDir(Run& run);

/// A download with the terminal progress line (drawn only when standard error is a terminal).
errors::Result<std::string> downloadWithProgress(Run& run, const std::string& url);

/// The channel whose documentation goes with the installed version: the named channel after --version,
/// "release" in every other case (also after --latest).
downloader::Channel docsChannel(const Run& run);

/// The build the flags name (the latest daily, a named version, or the latest stable release) and its
/// channel, resolved from the metadata alone.
struct Resolved {
  downloader::ResolvedDownload download;
  std::string channel;
};
errors::Result<Resolved> resolveBuild(Run& run);

// The steps, in the files named after them.

/// Step A for the three download cases (lumicore_obtain.cc): resolve, confirm, download, verify, stage,
/// and start fetching the documentation. Returns the staging path, or nullopt when the administrator
/// declined.
errors::Result<std::optional<std::string>> obtainDownloaded(Run& run);

/// Step A for a local archive (lumicore_obtain.cc): validated and staged; the administrator's own file
/// is never touched.
errors::Result<std::string> obtainLocal(Run& run);

/// Step C (lumicore_docs.cc): the documentation bundle of the installed version. Never fails the run.
void installDocsBestEffort(Run& run, const std::string& version);

/// --docs-only (lumicore_docs.cc): only the documentation bundle of the named version.
errors::Status runDocsOnly(Run& run);

/// The refusals of --check and --json (lumicore_check.cc), before the upgrade's own checks: --check
/// with a flag that only an install takes, --json without --check.
errors::Status checkCheckFlags(const UpgradeFlags& f);

/// --check (lumicore_check.cc): whether the build the flags name is installed. Nothing is downloaded
/// but the metadata, nothing is asked, locked or written; "available" exits with status 100.
errors::Status runCheck(Run& run);

}  // namespace cmd::lumicore_upgrade
