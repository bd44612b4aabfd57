// The `vexla-assistant` command tree and its install action.
#include "liftwell/cmd/vexla_assistant.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <ostream>

#include "base/install_lock.h"
#include "base/prompt.h"
#include "base/quote.h"
#include "httpclient/client.h"
#include "liftwell/cmd/access.h"
#include "liftwell/cmd/command.h"
#include "liftwell/cmd/progress.h"
#include "liftwell/cmd/vexla_assistant_internal.h"
#include "liftwell/internal/assistant/cleanup.h"
#include "liftwell/internal/assistant/install.h"
#include "liftwell/internal/downloader/checksum.h"
#include "liftwell/internal/downloader/downloader.h"
#include "slogger/slogger.h"

namespace cmd {
namespace {

constexpr const char* kInstallUsage = "Install and manage Vexla Assistant versions for Kelvane Pro sessions";
constexpr const char* kInstallDescription =
    "Install a Vexla Assistant version for Kelvane Pro sessions and select it for\n"
    "new ones: by default the version Vexla currently offers for this Forgewell, or any published\n"
    "version with --version, or a local package with --file. Sessions run the newest of the\n"
    "selected version, the copy bundled with Forgewell, and (when users can install their own)\n"
    "the user's copy.\n"
    "\n"
    "This does not change Vexla Assistant in Lumicore Pro sessions.\n"
    "\n"
    "Examples:\n"
    "  sudo kelvane-server upgrade vexla-assistant\n"
    "  sudo kelvane-server upgrade vexla-assistant --version 1.4.1\n"
    "  sudo kelvane-server upgrade vexla-assistant --file assistant-kelvane-1.5.0.zip\n"
    "  sudo kelvane-server upgrade vexla-assistant select 1.4.1\n"
    "  sudo kelvane-server upgrade vexla-assistant select --bundled\n"
    "  kelvane-server upgrade vexla-assistant list\n"
    "  sudo kelvane-server upgrade vexla-assistant cleanup --keep 1.5.0";

constexpr const char* kSelectUsage = "Select the Vexla Assistant version new Kelvane Pro sessions run";
constexpr const char* kSelectDescription =
    "Record <slot>, a directory under versions/ (see \"list\"), as the version new\n"
    "sessions run for its protocol. With --bundled, remove the selection for the protocol of the\n"
    "copy bundled with Forgewell, so new sessions run the bundled copy. Running sessions are not\n"
    "affected.";

constexpr const char* kListUsage = "List the bundled and installed Vexla Assistant for Kelvane Pro versions";

constexpr const char* kListAvailableUsage =
    "List the published Vexla Assistant for Kelvane Pro versions this Forgewell can run";
constexpr const char* kListAvailableDescription =
    "List every version in the release history for the protocol of the copy bundled\n"
    "with Forgewell, newest first, marking the bundled, installed and selected ones. Any of them\n"
    "can be installed with --version.";

constexpr const char* kCleanupUsage = "Remove Vexla Assistant for Kelvane Pro versions that are not selected";
constexpr const char* kCleanupDescription =
    "Remove every version under versions/ except the ones selected for any\n"
    "protocol and the one named by --keep. The copy bundled with Forgewell is never touched.\n"
    "Sessions keep the version they started with, so remove a version only once no running session\n"
    "uses it.";

// Everything one command tree's flags and positional arguments write into; it lives as long as the tree.
struct assistantTree {
  assistantInstallOptions install;
  std::vector<std::string> installArgs;
  std::vector<CLI::Option*> installLocalFlags;  // flags of the install command alone
  bool selectBundled = false;
  std::vector<std::string> selectArgs;
  assistantCleanupOptions cleanup;
  std::vector<std::string> cleanupArgs;
  std::vector<std::string> noArgs;  // list and list-available take none
};

// Positional arguments are collected by the command they follow. Without this, CLI11 hands them up to
// the root command, which has none, and the command-specific messages could not be given.
CLI::Option* collectArgs(CLI::App* command, std::vector<std::string>& into) {
  return command->add_option("args", into)->group("");
}

// The install command's own flags are local to it: a subcommand's help does not offer them and a
// subcommand refuses them, wherever they stand on the command line.
void keepInstallFlagsLocal(CLI::App* sub, assistantTree& tree) {
  sub->preparse_callback([&tree](size_t) {
    for (CLI::Option* o : tree.installLocalFlags) o->group("");
  });
}

errors::Status refuseInstallOnlyInput(const assistantTree& tree) {
  for (const CLI::Option* o : tree.installLocalFlags) {
    if (o->count() > 0) {
      return errors::Fail(errors::New(CLI::ExtrasError({"--" + o->get_lnames().front()}).what()));
    }
  }
  if (!tree.installArgs.empty()) return errors::Fail(errors::New(CLI::ExtrasError(tree.installArgs).what()));
  return {};
}

}  // namespace

errors::Status checkOutput(std::ostream& out) {
  out.flush();
  if (!out) return errors::Failf("cannot write to the output");
  return {};
}

CLI::App* newVexlaAssistantCommand(CLI::App* parent, const std::string& manifest_url,
                                   const std::string& test_manifest_url, const std::string& history_url,
                                   std::shared_ptr<httpclient::Client> client) {
  auto tree = std::make_shared<assistantTree>();
  tree->install.sources = assistantSources{manifest_url, test_manifest_url, history_url, std::move(client)};
  assistantInstallOptions& o = tree->install;

  CLI::App* va = AddCommand(parent, "vexla-assistant", kInstallUsage, kInstallDescription);
  tree->installLocalFlags = {
      va->add_option("--version", o.version, "Install this published version (see the release history)"),
      va->add_option("-f,--file", o.file, "Install a local Vexla Assistant package (.zip)"),
      va->add_option("--sha256", o.sha256, "Expected SHA-256 of the --file package"),
      va->add_flag("--force", o.force, "Install a fresh copy even if this version is already installed"),
      va->add_flag("-y,--yes", o.yes, "Skip the confirmation prompt")->group(""),
      va->add_flag("--test-manifest", o.testManifest, "Read the test manifest")->group(""),
  };
  va->add_option("--install-dir", o.installDir, "Vexla Assistant directory")
      ->default_val(kDefaultAssistantInstallDir)
      ->group("");
  collectArgs(va, tree->installArgs);
  SetAction(va, [tree](const RunContext& ctx) {
    if (!tree->installArgs.empty()) {
      return errors::Status(errors::Failf("unexpected argument {}; to install a specific version, use --version",
                                          base::Quote(tree->installArgs.front())));
    }
    return runAssistantInstall(ctx, tree->install);
  });

  CLI::App* select = AddCommand(va, "select", kSelectUsage, kSelectDescription);
  SetArgsUsage(select, "<slot> | --bundled");
  select->add_flag("--bundled", tree->selectBundled, "Return new sessions to the copy bundled with Forgewell");
  collectArgs(select, tree->selectArgs);
  keepInstallFlagsLocal(select, *tree);
  SetAction(select, [tree](const RunContext& ctx) -> errors::Status {
    RETURN_IF_ERROR(refuseInstallOnlyInput(*tree));
    if (tree->selectBundled && !tree->selectArgs.empty()) {
      return errors::Failf("--bundled cannot be used with a slot name");
    }
    if (tree->selectBundled) return selectBundled(ctx.out, tree->install.installDir);
    if (tree->selectArgs.size() != 1) {
      return errors::Failf("select takes exactly one slot name, or --bundled; see \"list\"");
    }
    return selectInstalledSlot(ctx.out, tree->install.installDir, tree->selectArgs.front());
  });

  CLI::App* list = AddCommand(va, "list", kListUsage);
  collectArgs(list, tree->noArgs);
  keepInstallFlagsLocal(list, *tree);
  SetAction(list, [tree](const RunContext& ctx) -> errors::Status {
    RETURN_IF_ERROR(refuseInstallOnlyInput(*tree));
    if (!tree->noArgs.empty()) return errors::Fail(errors::New(CLI::ExtrasError(tree->noArgs).what()));
    return runAssistantList(ctx, tree->install.installDir);
  });

  CLI::App* available = AddCommand(va, "list-available", kListAvailableUsage, kListAvailableDescription);
  collectArgs(available, tree->noArgs);
  keepInstallFlagsLocal(available, *tree);
  SetAction(available, [tree](const RunContext& ctx) -> errors::Status {
    RETURN_IF_ERROR(refuseInstallOnlyInput(*tree));
    if (!tree->noArgs.empty()) return errors::Fail(errors::New(CLI::ExtrasError(tree->noArgs).what()));
    return runAssistantListAvailable(ctx, tree->install.installDir, tree->install.sources);
  });

  CLI::App* cleanup = AddCommand(va, "cleanup", kCleanupUsage, kCleanupDescription);
  cleanup->add_option("--keep", tree->cleanup.keep, "Slot to keep in addition to the selected ones");
  cleanup->add_flag("-y,--yes", tree->cleanup.yes, "Skip the confirmation prompt");
  cleanup->add_flag("--dry-run", tree->cleanup.dryRun, "List what would be removed");
  collectArgs(cleanup, tree->cleanupArgs);
  keepInstallFlagsLocal(cleanup, *tree);
  SetAction(cleanup, [tree](const RunContext& ctx) -> errors::Status {
    RETURN_IF_ERROR(refuseInstallOnlyInput(*tree));
    if (!tree->cleanupArgs.empty()) {
      return errors::Failf("unexpected argument {}; to keep a version, use --keep",
                           base::Quote(tree->cleanupArgs.front()));
    }
    return runAssistantCleanup(ctx, tree->install.installDir, tree->cleanup);
  });
  return va;
}

// --- install ---

errors::Status validateAssistantInstallFlags(const assistantInstallOptions& o) {
  if (!o.sha256.empty() && o.file.empty()) return errors::Failf("--sha256 requires --file");
  if (!o.version.empty() && !o.file.empty()) return errors::Failf("--version cannot be used with --file");
  if (o.testManifest && (!o.version.empty() || !o.file.empty())) {
    return errors::Failf("--test-manifest applies only when installing the current version");
  }
  return {};
}

errors::Status runAssistantInstall(const RunContext& ctx, const assistantInstallOptions& o) {
  RETURN_IF_ERROR(validateAssistantInstallFlags(o));
  RETURN_IF_ERROR(checkInstallDirWritable(o.installDir));
  assistantState state = TRY(readAssistantState(o.installDir));

  resolvedPackage pkg = TRY(resolveAssistantPackage(ctx, o, state));
  // From here on the package's removal runs exactly once, whichever way this returns.
  struct RunOnce {
    cleanupAction action;
    ~RunOnce() {
      if (action) action();
    }
  } cleanup{std::move(pkg.cleanup)};
  base::InstallDirLock lock = std::move(pkg.lock);  // held to the end of the command
  assistant::RemoveLeftovers(o.installDir);          // what killed commands left behind

  if (pkg.path.empty()) {
    ctx.out << "Upgrade cancelled.\n";
    return checkOutput(ctx.out);
  }
  // A signal that came after the download finished still ends the run before the store changes.
  if (ctx.stop.stop_requested()) return errors::Failf("interrupted");

  auto installed = assistant::InstallPackage(o.installDir, pkg.path, pkg.expected, o.force);
  if (!installed) {
    return errors::Fail(errors::Wrap(installed.error(), "installation failed: {}", installed.error().message()));
  }
  const assistant::Slot& slot = installed->slot;
  if (auto st = assistant::SelectSlot(o.installDir, slot.Protocol, slot.Name); !st) {
    return errors::Fail(errors::Wrap(
        st.error(),
        "installed {} but could not select it: {}; new sessions will not use it until you run \"sudo "
        "kelvane-server upgrade vexla-assistant select {}\"",
        slot.Path, st.error().message(), shellQuote(slot.Name)));
  }
  slogger::Default().Info("Vexla Assistant installed", "component", kAssistantUpgradeComponent, "slot", slot.Name,
                          "adopted", installed->adopted);
  if (installed->adopted) {
    ctx.out << "Vexla Assistant " << slot.Version << " is already installed at " << slot.Path << "; selected it.\n";
  } else {
    ctx.out << "Installed Vexla Assistant " << slot.Version << " to " << slot.Path << " and selected it.\n";
  }
  writeSelectionNotes(ctx.out, state.bundled, slot);
  writeWayBack(ctx.out, state, slot);
  writeAccessWarning(ctx.out, o.installDir, slot);
  return checkOutput(ctx.out);
}

errors::Result<assistant::Identity> readBundledIdentity(const std::string& installDir) {
  auto id = assistant::ReadIdentity(installDir);
  if (!id) {
    return errors::Fail(errors::Wrap(
        id.error(), "cannot determine the Vexla Assistant protocol this Forgewell runs from its bundled copy: {}",
        id.error().message()));
  }
  return *id;
}

errors::Result<assistantState> readAssistantState(const std::string& installDir) {
  assistantState state;
  state.bundled = TRY(readBundledIdentity(installDir));
  auto selections = assistant::ReadSelections(installDir);
  if (!selections) {
    return errors::Fail(
        errors::Wrap(selections.error(), "{}; fix or delete it, then retry", selections.error().message()));
  }
  auto it = selections->find(state.bundled.Protocol);
  if (it != selections->end() && assistant::IsUsableSlotName(it->second)) {
    auto slot = assistant::VerifySlot(assistant::VersionsDir(installDir) + "/" + it->second);
    if (slot && slot->Protocol == state.bundled.Protocol) state.selected = *slot;
  }
  return state;
}

errors::Result<resolvedPackage> resolveAssistantPackage(const RunContext& ctx, const assistantInstallOptions& o,
                                                        const assistantState& state) {
  if (!o.file.empty()) {
    if (!o.sha256.empty()) {
      std::string expected = o.sha256;
      for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto st = downloader::VerifyChecksum(o.file, expected); !st) {
        return errors::Fail(errors::Wrap(st.error(), "file validation failed: {}", st.error().message()));
      }
    }
    resolvedPackage pkg{o.file, std::nullopt, {}, {}};
    pkg.lock = TRY(base::LockInstallDir(o.installDir));
    return pkg;
  }
  chosenRelease chosen = TRY(chooseAssistantRelease(ctx, o, state));
  if (!chosen.entry) return resolvedPackage{};
  // Taken once the prompt is answered (never while it waits) and before the download, so a second
  // command is refused at once instead of after a long download.
  base::InstallDirLock lock = TRY(base::LockInstallDir(o.installDir));
  resolvedPackage pkg = TRY(downloadAssistantPackage(ctx.stop, *o.sources.client, chosen.protocol, *chosen.entry));
  pkg.lock = std::move(lock);
  return pkg;
}

errors::Result<chosenRelease> chooseAssistantRelease(const RunContext& ctx, const assistantInstallOptions& o,
                                                     const assistantState& state) {
  httpclient::Client& client = *o.sources.client;
  if (!o.version.empty()) {
    auto history = TRY(assistant::FetchReleaseHistory(ctx.stop, client, o.sources.historyURL));
    auto found = TRY(history.Find(o.version, state.bundled.Protocol));
    return chosenRelease{found.entry, found.protocol};
  }
  const std::string& url = o.testManifest ? o.sources.testManifestURL : o.sources.manifestURL;
  auto manifest = TRY(assistant::FetchManifest(ctx.stop, client, url));
  auto entry = TRY(manifest.EntryFor(state.bundled.Protocol));
  if (!o.yes) {
    bool accepted = TRY(confirmAssistantInstall(ctx.in_fd, ctx.stop, ctx.out, entry.Version, state));
    if (!accepted) return chosenRelease{std::nullopt, state.bundled.Protocol};
  }
  return chosenRelease{entry, state.bundled.Protocol};
}

errors::Result<resolvedPackage> downloadAssistantPackage(std::stop_token stop, httpclient::Client& client,
                                                         const std::string& protocol,
                                                         const assistant::ManifestEntry& entry) {
  downloader::Downloader d = downloader::NewDownloader(client);
  ProgressLine progress(2);
  if (progress.enabled()) {
    d.progress = [&progress](uint64_t got, std::optional<uint64_t> total) { progress.Update(got, total); };
  }
  auto path = d.DownloadToTempFile(stop, entry.URL, "");
  progress.Finish();
  if (!path) return errors::Fail(errors::Wrap(path.error(), "download failed: {}", path.error().message()));

  std::string file = *path;
  cleanupAction remove = [file] {
    if (std::remove(file.c_str()) != 0 && errno != ENOENT) {
      slogger::Default().Warn("could not remove download", "component", kAssistantUpgradeComponent, "path", file,
                              "error", errors::PathError("remove", file, errno));
    }
  };
  std::string expected = entry.SHA256;
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto st = downloader::VerifyChecksum(file, expected); !st) {
    remove();
    return errors::Fail(errors::Wrap(st.error(), "download failed: {}", st.error().message()));
  }
  return resolvedPackage{file, assistant::Identity{entry.Version, protocol}, std::move(remove), {}};
}

std::string describeAdminSlot(const assistantState& state) {
  const assistant::Slot& s = state.selected;
  if (s.Empty()) return "none";
  if (s.Name == s.Version) return s.Version;
  return s.Version + " (" + s.Name + ")";
}

errors::Result<bool> confirmAssistantInstall(int in_fd, std::stop_token stop, std::ostream& out,
                                             const std::string& offered, const assistantState& state) {
  out << "Vexla Assistant for protocol " << state.bundled.Protocol << ":\n";
  out << "  Bundled with Forgewell: " << state.bundled.Version << "\n";
  out << "  Selected:               " << describeAdminSlot(state) << "\n";
  out << "  Offered by Vexla:       " << offered << "\n";
  if (!state.selected.Empty()) {
    auto c = assistant::CompareVersions(offered, state.selected.Version);
    if (c.comparable && c.order < 0) {
      out << "Note: " << offered << " is older than the installed " << state.selected.Version << "; installing it selects "
          << offered << " instead.\n";
    }
  }
  auto b = assistant::CompareVersions(offered, state.bundled.Version);
  if (b.comparable && b.order < 0) {
    out << "Note: the copy bundled with Forgewell (" << state.bundled.Version << ") is newer and runs instead.\n";
  }
  out << "Install Vexla Assistant " << offered << "? [y/N]: ";
  RETURN_IF_ERROR(checkOutput(out));
  return readYes(in_fd, stop);
}

errors::Result<bool> readYes(int in_fd, std::stop_token stop) {
  auto answer = TRY(base::ReadAnswerLine(in_fd, stop));
  return base::IsYes(answer);
}

void writeSelectionNotes(std::ostream& out, const assistant::Identity& bundled, const assistant::Slot& slot) {
  if (slot.Protocol != bundled.Protocol) {
    out << "Note: this Forgewell runs protocol " << bundled.Protocol << ", so it will not use this version; a "
        << "Forgewell release that runs protocol " << slot.Protocol << " will.\n";
    return;
  }
  auto c = assistant::CompareVersions(slot.Version, bundled.Version);
  if (c.comparable && c.order < 0) {
    out << "Note: the copy bundled with Forgewell (" << bundled.Version << ") is newer and runs instead.\n";
    return;
  }
  out << "New Kelvane Pro sessions use it, except where users can install their own copy and theirs is as new or "
         "newer; running sessions keep their current version until they restart.\n";
}

void writeWayBack(std::ostream& out, const assistantState& state, const assistant::Slot& installed) {
  const assistant::Slot& previous = state.selected;
  if (previous.Name == installed.Name) return;
  if (installed.Protocol != state.bundled.Protocol) return;
  if (!previous.Empty()) {
    auto c = assistant::CompareVersions(previous.Version, state.bundled.Version);
    if (!(c.comparable && c.order < 0)) {
      out << "To go back to " << previous.Version
          << ", run: sudo kelvane-server upgrade vexla-assistant select " << shellQuote(previous.Name) << "\n";
      return;
    }
  }
  auto c = assistant::CompareVersions(installed.Version, state.bundled.Version);
  if (c.comparable && c.order < 0) return;
  out << "To go back to the copy bundled with Forgewell, run: sudo kelvane-server upgrade vexla-assistant select "
         "--bundled\n";
}

std::string shellQuote(std::string_view text) {
  auto safe = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-' || c == '@' || c == '%' || c == ',';
  };
  bool plain = true;
  for (char c : text) plain = plain && safe(static_cast<unsigned char>(c));
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

void writeAccessWarning(std::ostream& out, const std::string& installDir, const assistant::Slot& slot) {
  if (auto st = assistant::CheckSessionAccess(installDir, slot); !st) {
    out << "Warning: " << st.error().message() << "\n";
  }
}

}  // namespace cmd
