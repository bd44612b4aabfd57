// The `vexla-assistant` command tree: its commands, flags and help texts; the actions live in
// vexla_assistant_install.cc, _select.cc, _list.cc and _cleanup.cc.
#include "liftwell/cmd/vexla_assistant.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "base/quote.h"
#include "httpclient/client.h"
#include "liftwell/cmd/command.h"
#include "liftwell/cmd/vexla_assistant_internal.h"

namespace cmd {
namespace {

// Builds the command tree with CLI11: an install command with flags of its own and four
// subcommands below it. Flags and positional arguments are parsed into one heap-allocated
// assistantTree, which the action lambdas share through a shared_ptr, so the values are still
// there when an action runs after the builder has returned. A subcommand's action first refuses
// input that belongs to the install command, then checks its own arguments, and only then calls
// the function that does the work. Bad input therefore ends in an error before the store is
// touched.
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
constexpr const char* kAssistantCleanupDescription =
    "Remove every version under versions/ except the ones selected for any\n"
    "protocol and the one named by --keep. The copy bundled with Forgewell is never touched.\n"
    "Sessions keep the version they started with, so remove a version only once no running session\n"
    "uses it.";

// Everything one command tree's flags and positional arguments write into; it lives as long as the tree.
struct assistantTree {
  // Not for the install command alone: the subcommands read installDir from here, and
  // list-available also reads sources.
  assistantInstallOptions install;
  std::vector<std::string> installArgs;
  std::vector<CLI::Option*> installLocalFlags;  // flags of the install command alone
  bool selectBundled = false;
  std::vector<std::string> selectArgs;
  assistantCleanupOptions cleanup;
  std::vector<std::string> cleanupArgs;
  // Both commands bind their positional arguments to this one vector, and both fail when it is not
  // empty.
  std::vector<std::string> noArgs;  // list and list-available take none
  bool listJSON = false;
  bool availableJSON = false;
  // Accepted only together with cleanup.dryRun; the cleanup action fails otherwise.
  bool cleanupJSON = false;
};

// Positional arguments are collected by the command they follow. Without this, CLI11 hands them up to
// the root command, which has none, and the command-specific messages could not be given.
CLI::Option* collectArgs(CLI::App* command, std::vector<std::string>& into) {
  // The vector target lets the option take several values, so an action sees surplus words and can
  // phrase its own error. The empty group name keeps the option out of the help text.
  return command->add_option("args", into)->group("");
}

// The install command's own flags are local to it: a subcommand's help does not offer them and a
// subcommand refuses them, wherever they stand on the command line.
void keepInstallFlagsLocal(CLI::App* sub, assistantTree& tree) {
  // CLI11 runs this callback before it handles the subcommand's remaining arguments, so a help
  // request among them already finds the install flags hidden. Hiding is all it does; the refusal
  // comes from refuseInstallOnlyInput when the action runs. The lambda holds a plain reference, so
  // the tree must outlive parsing.
  sub->preparse_callback([&tree](size_t) {
    for (CLI::Option* o : tree.installLocalFlags) o->group("");
  });
}

// Gives install-only input the same wording CLI11 uses for arguments it does not know. With
// "--force list", the count of --force is 1 and the error names "--force". An --install-dir
// passes, because it is not among the local flags.
errors::Status refuseInstallOnlyInput(const assistantTree& tree) {
  for (const CLI::Option* o : tree.installLocalFlags) {
    if (o->count() > 0) {
      // Uses the first long name, so a flag typed as -f is reported as --file. Each entry in
      // installLocalFlags must have a long name, since front() on an empty list is undefined.
      return errors::Failf("{}", CLI::ExtrasError({"--" + o->get_lnames().front()}).what());
    }
  }
  // Words that the install command collected, such as 1.4.1 in "1.4.1 list", would otherwise be
  // dropped without a message.
  if (!tree.installArgs.empty()) return errors::Failf("{}", CLI::ExtrasError(tree.installArgs).what());
  return {};
}

}  // namespace

// The flush pushes out buffered text first, so a write that fails only then is still seen here. A
// stream's failed state persists, so one call after a series of insertions covers all of them.
errors::Status checkOutput(std::ostream& out) {
  out.flush();
  if (!out) return errors::Failf("cannot write to the output");
  return {};
}

CLI::App* newVexlaAssistantCommand(CLI::App* parent, const std::string& manifest_url,
                                   const std::string& test_manifest_url, const std::string& history_url,
                                   std::shared_ptr<httpclient::Client> client) {
  // CLI11 keeps references to the bound fields and writes through them while parsing, after this
  // function has returned. The fields must therefore live in the shared tree and not in locals.
  auto tree = std::make_shared<assistantTree>();
  tree->install.sources = assistantSources{manifest_url, test_manifest_url, history_url, std::move(client)};
  assistantInstallOptions& o = tree->install;

  CLI::App* va = AddCommand(parent, "vexla-assistant", kInstallUsage, kInstallDescription);
  // The list is what subcommands use to hide and refuse these flags. An install-only flag added
  // outside it would be accepted by every subcommand and have no effect there.
  tree->installLocalFlags = {
      va->add_option("--version", o.version, "Install this published version (see the release history)"),
      va->add_option("-f,--file", o.file, "Install a local Vexla Assistant package (.zip)"),
      va->add_option("--sha256", o.sha256, "Expected SHA-256 of the --file package"),
      va->add_flag("--force", o.force, "Install a fresh copy even if this version is already installed"),
      va->add_flag("-y,--yes", o.yes, "Skip the confirmation prompt")->group(""),
      va->add_flag("--test-manifest", o.testManifest, "Read the test manifest")->group(""),
  };
  // Stays out of installLocalFlags because the subcommands use the directory too; in that list it
  // would make them fail.
  va->add_option("--install-dir", o.installDir, "Vexla Assistant directory")
      ->default_val(kDefaultAssistantInstallDir)
      ->group("");
  collectArgs(va, tree->installArgs);
  SetAction(va, [tree](const RunContext& ctx) {
    if (!tree->installArgs.empty()) {
      // The explicit errors::Status gives both returns one type, which a lambda without a declared
      // return type needs.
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
    // Must come before the --bundled branch below, which would otherwise ignore the slot name
    // without a word.
    if (tree->selectBundled && !tree->selectArgs.empty()) {
      return errors::Failf("--bundled cannot be used with a slot name");
    }
    if (tree->selectBundled) return selectBundled(ctx.out, tree->install.installDir);
    // Catches both no name and several names; --bundled has already been dealt with here.
    if (tree->selectArgs.size() != 1) {
      return errors::Failf("select takes exactly one slot name, or --bundled; see \"list\"");
    }
    return selectInstalledSlot(ctx.out, tree->install.installDir, tree->selectArgs.front());
  });

  CLI::App* list = AddCommand(va, "list", kListUsage);
  list->add_flag("--json", tree->listJSON, "Print the list as JSON");
  collectArgs(list, tree->noArgs);
  keepInstallFlagsLocal(list, *tree);
  SetAction(list, [tree](const RunContext& ctx) -> errors::Status {
    RETURN_IF_ERROR(refuseInstallOnlyInput(*tree));
    // Reports stray words in CLI11's own wording, as there is no flag to point the user to.
    if (!tree->noArgs.empty()) return errors::Failf("{}", CLI::ExtrasError(tree->noArgs).what());
    if (tree->listJSON) return runAssistantListJSON(ctx, tree->install.installDir);
    return runAssistantList(ctx, tree->install.installDir);
  });

  CLI::App* available = AddCommand(va, "list-available", kListAvailableUsage, kListAvailableDescription);
  available->add_flag("--json", tree->availableJSON, "Print the list as JSON");
  collectArgs(available, tree->noArgs);
  keepInstallFlagsLocal(available, *tree);
  SetAction(available, [tree](const RunContext& ctx) -> errors::Status {
    RETURN_IF_ERROR(refuseInstallOnlyInput(*tree));
    if (!tree->noArgs.empty()) return errors::Failf("{}", CLI::ExtrasError(tree->noArgs).what());
    if (tree->availableJSON) {
      // Unlike list, this is handed the sources as well, because published versions come from the
      // release history and not from the install directory.
      return runAssistantListAvailableJSON(ctx, tree->install.installDir, tree->install.sources);
    }
    return runAssistantListAvailable(ctx, tree->install.installDir, tree->install.sources);
  });

  CLI::App* cleanup = AddCommand(va, "cleanup", kCleanupUsage, kAssistantCleanupDescription);
  cleanup->add_option("--keep", tree->cleanup.keep, "Slot to keep in addition to the selected ones");
  cleanup->add_flag("-y,--yes", tree->cleanup.yes, "Skip the confirmation prompt");
  cleanup->add_flag("--dry-run", tree->cleanup.dryRun, "List what would be removed");
  cleanup->add_flag("--json", tree->cleanupJSON, "With --dry-run, print the list as JSON");
  collectArgs(cleanup, tree->cleanupArgs);
  keepInstallFlagsLocal(cleanup, *tree);
  SetAction(cleanup, [tree](const RunContext& ctx) -> errors::Status {
    RETURN_IF_ERROR(refuseInstallOnlyInput(*tree));
    if (!tree->cleanupArgs.empty()) {
      return errors::Failf("unexpected argument {}; to keep a version, use --keep",
                           base::Quote(tree->cleanupArgs.front()));
    }
    if (tree->cleanupJSON) {
      // The JSON function receives the keep name but neither yes nor dryRun, and only reports.
      // Refusing --json alone stops a user from taking that report for a finished removal.
      if (!tree->cleanup.dryRun) return errors::Failf("--json requires --dry-run to be specified");
      return runAssistantCleanupJSON(ctx, tree->install.installDir, tree->cleanup.keep);
    }
    return runAssistantCleanup(ctx, tree->install.installDir, tree->cleanup);
  });
  return va;
}

}  // namespace cmd
