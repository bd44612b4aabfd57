// `lumicore --check`: whether the build that the same flags would install is installed already, for
// scripts and monitoring. Exit status 0 says it is, 100 that it is available (as `dnf check-update`
// says it), 1 that the question could not be answered.
#include <nlohmann/json.hpp>
#include <ostream>

#include "liftwell/cmd/json_output.h"
#include "liftwell/cmd/lumicore_run.h"
#include "liftwell/cmd/root.h"
#include "liftwell/cmd/vexla_assistant_internal.h"
#include "liftwell/internal/installer/version_dirs.h"

namespace cmd::lumicore_upgrade {
namespace {

constexpr int kUpdateAvailable = 100;

// Whether a version directory of that name is installed. An install directory that does not exist
// yet holds no version: the upgrade would create it.
errors::Result<bool> isInstalled(const std::string& install_dir, const std::string& version) {
  auto found = installer::FindInstalledVersions(install_dir);
  if (!found) {
    if (errors::IsNotExist(found.error())) return false;
    return errors::Fail(found.error(), "failed to list installed versions");
  }
  return std::find(found->begin(), found->end(), version) != found->end();
}

// The command that installs exactly this build into the same directory.
std::string installCommand(const UpgradeFlags& f, const Resolved& r) {
  std::string command = "sudo kelvane-server upgrade lumicore --version " + shellQuote(r.download.Version);
  if (r.channel != "release") command += " --channel " + shellQuote(r.channel);
  if (f.install_dir != kDefaultLumicoreInstallDir) command += " --install-dir " + shellQuote(f.install_dir);
  return command;
}

}  // namespace

errors::Status checkCheckFlags(const UpgradeFlags& f) {
  if (!f.check) {
    if (f.json) return errors::Failf("--json requires --check to be specified");
    return errors::Ok();
  }
  if (!f.file.empty()) return errors::Failf("--check cannot be used with --file");
  if (f.docs_only) return errors::Failf("--check cannot be used with --docs-only");
  if (!f.docs_file.empty()) return errors::Failf("--check cannot be used with --docs-file");
  if (f.force) return errors::Failf("--check cannot be used with --force");
  return errors::Ok();
}

errors::Status runCheck(Run& run) {
  run.client = newHTTPClient();
  const Resolved resolved = TRY(resolveBuild(run));
  const std::string& version = resolved.download.Version;
  const bool installed = TRY(isInstalled(run.flags.install_dir, version));
  std::ostream& out = run.ctx.out;
  if (run.flags.json) {
    RETURN_IF_ERROR(writeJSON(out, {{"channel", resolved.channel},
                                    {"version", version},
                                    {"installed", installed},
                                    {"url", resolved.download.URL}}));
  } else if (installed) {
    out << "Lumicore " << version << " (" << resolved.channel << ") is installed.\n";
  } else {
    out << "Lumicore " << version << " (" << resolved.channel << ") is available: run "
        << installCommand(run.flags, resolved) << ".\n";
  }
  RETURN_IF_ERROR(checkOutput(out));
  if (!installed && run.ctx.exit_status != nullptr) *run.ctx.exit_status = kUpdateAvailable;
  return errors::Ok();
}

}  // namespace cmd::lumicore_upgrade
