// The `lumicore` upgrade command, read as its steps: check the flags and the install directory, then
// either the documentation alone or A (a validated private copy of the archive), B (unpack, detect the
// version, install under its name) and C (the documentation bundle). The steps live in lumicore_obtain.cc,
// lumicore_docs.cc and the installer library; what they share is in lumicore_run.h.
#include "liftwell/cmd/lumicore.h"

#include <CLI/CLI.hpp>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>

#include "base/files.h"
#include "base/paths.h"
#include "base/tempfile.h"
#include "liftwell/cmd/access.h"
#include "liftwell/cmd/command.h"
#include "liftwell/cmd/lumicore_run.h"
#include "liftwell/cmd/root.h"
#include "liftwell/internal/installer/installer.h"

namespace cmd {
namespace lumicore_upgrade {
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

// The checks that come before any work, in the order administrators learn them from the messages.
// Returns the channel the run uses, parsed here once.
errors::Result<downloader::Channel> checkFlags(UpgradeFlags& f) {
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
  downloader::Channel channel("release");
  if (!f.version.empty() || f.latest) channel = TRY(downloader::ValidateChannel(f.channel));
  if (f.latest && f.ChannelGiven() && f.channel != "daily") {
    return errors::Failf("--latest only supports the daily channel");
  }
  return channel;
}

// Step B: unpack, ask the server binary for its version, install under that version's name. The
// unpacked tree starts going as soon as it is installed. Returns the installed version.
errors::Result<std::string> installArchive(Run& run, const std::string& staged) {
  const RunContext& ctx = run.ctx;
  run.log.Info("Extracting archive...");
  // A tree that will be moved into the install directory goes to disk while it is unpacked.
  std::optional<installer::BackgroundFlush> flush;
  const std::string tmp = base::TempDir();
  if (installer::SameFileSystem(tmp, run.flags.install_dir)) flush.emplace(tmp);
  // tar gives what it makes the time it makes it (-m), so those times need not be set again when the
  // tree is moved into place. The coarse clock is the one file times are read from: every entry tar
  // makes is stamped at or after this.
  struct timespec extraction_start{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &extraction_start);
  auto extracted = installer::ExtractArchive(staged, "", ctx.stop);
  flush.reset();
  if (!extracted) {
    if (ctx.stop.stop_requested()) return errors::Fail(interrupted().error());
    run.log.Error("Failed to extract archive", "error", extracted.error());
    return errors::Fail(extracted.error(), "extraction failed");
  }
  auto extracted_removal = std::make_shared<installer::EarlyRemoval>(extracted->ExtractedDir);
  run.cleanups.Add(extracted->ExtractedDir, [extracted_removal, path = extracted->ExtractedDir, log = run.log] {
    auto st = extracted_removal->Finish();
    if (!st) log.Warn("Failed to clean up extraction directory", "path", path, "error", st.error());
    return errors::Ok();
  });
  if (ctx.stop.stop_requested()) return errors::Fail(interrupted().error());

  run.log.Info("Detecting version...");
  auto version = installer::DetectVersion(extracted->BinaryPath, ctx.stop);
  if (!version) {
    if (ctx.stop.stop_requested()) return errors::Fail(interrupted().error());
    run.log.Error("Failed to detect version", "error", version.error());
    return errors::Fail(version.error(), "version detection failed");
  }
  run.log.Info("Detected Lumicore version", "version", *version);
  if (ctx.stop.stop_requested()) return errors::Fail(interrupted().error());

  run.log.Info("Installing Lumicore...", "version", *version);
  // The unpacked tree is ours alone: moved into place rather than copied where the file systems allow.
  const std::string tree = base::Join(extracted->ExtractedDir, extracted->ArchiveRootDir);
  auto installed = installer::InstallToDir(tree, *version, run.flags.install_dir, run.flags.force,
                                           installer::SourceTree::kMovable, extraction_start);
  if (!installed) {
    run.log.Error("Failed to install", "error", installed.error());
    return errors::Fail(installed.error(), "installation failed");
  }
  ctx.out << "Successfully installed Lumicore " << *version << " to " << *installed << "\n";
  ctx.out << "To remove old versions, run: sudo kelvane-server upgrade lumicore cleanup --keep " << *version
          << "\n";
  ctx.out.flush();  // before the documentation step's log records, when both streams go to one file
  // The unpacked tree is not needed any more: it is removed while the documentation is handled.
  extracted_removal->Start();
  return *version;
}

errors::Status runInstall(Run& run) {
  const RunContext& ctx = run.ctx;

  // Step A: a validated private copy of the archive.
  std::string staged;
  if (!run.flags.file.empty()) {
    staged = TRY(obtainLocal(run));
  } else {
    auto got = TRY(obtainDownloaded(run));
    if (!got) return errors::Ok();  // declined
    staged = *got;
  }
  if (ctx.stop.stop_requested()) return interrupted();

  // Step B: the versioned install.
  const std::string version = TRY(installArchive(run, staged));
  if (ctx.stop.stop_requested()) return interrupted();

  // Step C: documentation, never fatal.
  installDocsBestEffort(run, version);
  if (ctx.stop.stop_requested()) return interrupted();

  ctx.out << "Note: Restart Vexla Forgewell for the new version to take effect.\n";
  return errors::Ok();
}

errors::Status runUpgrade(const RunContext& ctx, UpgradeFlags flags, const std::string& base_url) {
  RETURN_IF_ERROR(checkCheckFlags(flags));
  downloader::Channel channel = TRY(checkFlags(flags));

  Run run(ctx, flags, std::move(channel), base_url);
  if (flags.check) return runCheck(run);
  run.log.Info("Lumicore upgrade command invoked");
  run.log.Debug("Parsed flags", "version", flags.version, "file", flags.file, "channel", flags.channel, "force",
                flags.force, "install-dir", flags.install_dir);
  RETURN_IF_ERROR(checkInstallDirWritable(flags.install_dir));
  run.client = newHTTPClient();
  if (flags.docs_only) return runDocsOnly(run);
  return runInstall(run);
}

}  // namespace
}  // namespace lumicore_upgrade

CLI::App* newLumicoreCommand(CLI::App* parent, const std::string& base_url) {
  CLI::App* cmd = AddCommand(parent, "lumicore", "Upgrade Lumicore to a specified or latest version",
                             lumicore_upgrade::kLumicoreDescription);
  auto flags = std::make_shared<lumicore_upgrade::UpgradeFlags>();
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
  cmd->add_flag(
      "--check", flags->check,
      "Only say whether the version these flags would install is installed (exit status 100 when it is not)");
  cmd->add_flag("--json", flags->json, "With --check, print the answer as JSON");
  SetAction(cmd, [flags, base_url](const RunContext& ctx) {
    return lumicore_upgrade::runUpgrade(ctx, *flags, base_url);
  });
  // The parser hands options a subcommand does not know up to this command, and takes those before the
  // subcommand's name as this command's own; they mean nothing to the subcommand, so they are refused
  // there rather than ignored (`lumicore --install-dir X cleanup` would otherwise clean the default
  // directory, not X).
  std::vector<CLI::Option*> upgrade_only;
  for (CLI::Option* o : cmd->get_options()) {
    if (o->get_lnames().empty() || o->get_lnames().front() != "help") upgrade_only.push_back(o);
  }
  RefuseOptions(newLumicoreCleanupCommand(cmd), upgrade_only);
  RefuseOptions(newLumicoreListCommand(cmd), upgrade_only);
  return cmd;
}

}  // namespace cmd
