// `lumicore cleanup`: removes version directories that earlier upgrades installed.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>

#include "base/install_lock.h"
#include "base/quote.h"
#include "liftwell/cmd/access.h"
#include "liftwell/cmd/command.h"
#include "liftwell/cmd/in_use.h"
#include "liftwell/cmd/json_output.h"
#include "liftwell/cmd/leftovers.h"
#include "liftwell/cmd/lumicore.h"
#include "liftwell/cmd/lumicore_internal.h"
#include "liftwell/internal/installer/version_dirs.h"
#include "slogger/slogger.h"

namespace cmd {
namespace {

constexpr const char* kLumicoreCleanupDescription =
    "Remove all versioned Lumicore directories from the install directory.\n"
    "If --keep is specified, that version is preserved. The \"bundled\" directory\n"
    "(managed by the Forgewell package) is always preserved.\n"
    "\n"
    "Only directories matching the version pattern (YYYY.MM.R-B) are removed.\n"
    "\n"
    "Examples:\n"
    "  # Remove all installed versions (keeps only bundled)\n"
    "  sudo kelvane-server upgrade lumicore cleanup\n"
    "\n"
    "  # Remove old versions, keeping 2026.03.0-212\n"
    "  sudo kelvane-server upgrade lumicore cleanup --keep 2026.03.0-212\n"
    "\n"
    "  # Skip confirmation prompt (for scripts)\n"
    "  sudo kelvane-server upgrade lumicore cleanup --keep 2026.03.0-212 --yes";

struct CleanupFlags {
  std::vector<std::string> keep;
  std::string keep_latest;  // as typed; checked by keepLatestCount
  bool yes = false;
  bool dry_run = false;
  bool json = false;
  std::string install_dir = kDefaultLumicoreInstallDir;
};

std::string joinNames(const std::vector<std::string>& names, const char* sep) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : sep) + n;
  return out;
}

// The number of --keep-latest (0 when not given). A count beyond any install directory's is as good as
// all of them.
errors::Result<size_t> keepLatestCount(const std::string& text, bool given) {
  if (!given) return 0;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || text.find_first_not_of('0') == std::string::npos) {
    return errors::Failf("--keep-latest: {} is not a positive integer", base::Quote(text));
  }
  size_t n = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc::result_out_of_range) {
    return SIZE_MAX;
  }
  return n;
}

// The versions a dry run with --json would remove, and those it keeps because a process uses them.
errors::Status writeDryRunDocument(std::ostream& out, const std::string& install_dir,
                                   const std::vector<std::string>& remove) {
  std::vector<EntryInUse> in_use;
  nlohmann::json users = nlohmann::json::array();
  nlohmann::json doc = {{"remove", splitEntriesInUse(install_dir, remove, in_use)}};
  for (const EntryInUse& e : in_use) {
    users.push_back({{"version", e.name}, {"pid", e.user.pid}, {"command", e.user.comm}});
  }
  doc["inUse"] = std::move(users);
  return writeJSON(out, doc);
}

errors::Status runCleanup(const RunContext& ctx, const CleanupFlags& f, bool keep_latest_given) {
  if (f.json && !f.dry_run) return errors::Failf("--json requires --dry-run to be specified");
  const size_t keep_latest = TRY(keepLatestCount(f.keep_latest, keep_latest_given));
  slogger::Logger log = slogger::Default().With("component", "lumicore-cleanup");
  log.Info("Lumicore cleanup command invoked", "keep", joinNames(f.keep, ", "), "install-dir", f.install_dir);

  auto found = installer::FindInstalledVersions(f.install_dir);
  if (!found) {
    return errors::Fail(found.error(), "failed to list installed versions");
  }
  std::set<std::string> keep;
  for (const std::string& k : f.keep) {
    if (!k.empty() && std::find(found->begin(), found->end(), k) == found->end()) {
      return errors::Failf("version {} not found in {}", base::Quote(k), f.install_dir);
    }
    keep.insert(k);
  }
  const std::vector<std::string> by_version = inVersionOrder(*found);
  keep.insert(by_version.end() - static_cast<std::ptrdiff_t>(std::min(keep_latest, by_version.size())),
              by_version.end());
  std::vector<std::string> remove;
  for (const auto& name : *found) {
    if (!keep.contains(name)) remove.push_back(name);
  }

  if (f.json) return writeDryRunDocument(ctx.out, f.install_dir, remove);
  if (!f.dry_run) RETURN_IF_ERROR(checkInstallDirWritable(f.install_dir));
  // A version that a running server or session uses stays where it is.
  std::set<std::string> in_use;
  remove = withoutEntriesInUse(ctx.out, f.install_dir, remove, in_use);
  if (remove.empty()) {
    if (!f.dry_run) sweepLeftoversIfUnlocked(f.install_dir, installer::RemoveLeftovers);
    ctx.out << "No old versions to remove.\n";
    return errors::Ok();
  }
  if (f.dry_run) {
    ctx.out << "The following version(s) would be removed:\n";
    for (const auto& name : remove) ctx.out << "  " << name << "\n";
    return errors::Ok();
  }
  if (!f.yes) {
    auto yes = confirmCleanup(ctx.in_fd, ctx.out, remove, ctx.stop);
    if (!yes) return errors::Fail(yes.error());
    if (!*yes) {
      ctx.out << "Cleanup cancelled.\n";
      return errors::Ok();
    }
  }

  // Held from here to the end; never while the prompt waited.
  auto lock = base::LockInstallDir(f.install_dir);
  if (!lock) return errors::Fail(lock.error());
  installer::RemoveLeftovers(f.install_dir);  // what killed runs left behind
  // Another command may have removed some of them while the prompt waited: what is gone already is
  // not an error of this run.
  if (auto now = installer::FindInstalledVersions(f.install_dir)) {
    std::erase_if(remove, [&](const std::string& n) { return std::find(now->begin(), now->end(), n) == now->end(); });
  }
  // A process may have started using one while the prompt waited.
  remove = withoutEntriesInUse(ctx.out, f.install_dir, remove, in_use);
  if (remove.empty()) {
    ctx.out << "No old versions to remove.\n";
    return errors::Ok();
  }

  auto result = installer::RemoveVersions(f.install_dir, remove);
  if (!result.status) {
    log.Warn("Cleanup completed with errors", "removed", result.removed, "error", result.status.error());
    return errors::Fail(result.status.error(), "cleanup completed with errors");
  }
  log.Info("Removed old versions", "removed", result.removed);
  ctx.out << "Removed old version(s): " << joinNames(result.removed, ", ") << "\n";
  return errors::Ok();
}

}  // namespace

CLI::App* newLumicoreCleanupCommand(CLI::App* lumicore) {
  CLI::App* cmd = AddCommand(lumicore, "cleanup", "Remove old Lumicore version directories", kLumicoreCleanupDescription);
  auto flags = std::make_shared<CleanupFlags>();
  // One version per --keep, which may be given more than once.
  cmd->add_option("--keep", flags->keep, "Version directory to preserve (if omitted, all version dirs are removed)")
      ->allow_extra_args(false);
  cmd->add_flag("-y,--yes", flags->yes, "Skip confirmation prompt (useful for scripts and automation)");
  cmd->add_flag("--dry-run", flags->dry_run, "List versions that would be removed without removing them");
  cmd->add_option("--install-dir", flags->install_dir, "Installation directory for Lumicore")->group("");
  // Read as text, so that a bad count gets this command's own message.
  CLI::Option* keep_latest =
      cmd->add_option("--keep-latest", flags->keep_latest, "Also preserve the N newest versions (by version order)")
          ->type_name("INT");
  cmd->add_flag("--json", flags->json, "With --dry-run, print the list as JSON");
  SetAction(cmd, [flags, keep_latest](const RunContext& ctx) {
    return runCleanup(ctx, *flags, keep_latest->count() > 0);
  });
  return cmd;
}

}  // namespace cmd
