// The pieces of the `vexla-assistant` commands, shared by their source files and their tests.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/install_lock.h"
#include "errors/error.h"
#include "liftwell/cmd/assistant_aligner.h"
#include "liftwell/cmd/command.h"
#include "liftwell/internal/assistant/layout.h"
#include "liftwell/internal/assistant/manifest.h"
#include "liftwell/internal/assistant/selections.h"

namespace httpclient {
class Client;
}

namespace cmd {

/// The production install directory of the assistant store.
inline constexpr const char* kDefaultAssistantInstallDir = "/usr/lib/kelvane-server/bin/vexla-assistant";
inline constexpr const char* kAssistantUpgradeComponent = "vexla-assistant-upgrade";
inline constexpr const char* kAssistantCleanupComponent = "vexla-assistant-cleanup";

/// The CDN side, fixed when the command is built.
struct assistantSources {
  std::string manifestURL;
  std::string testManifestURL;
  std::string historyURL;
  std::shared_ptr<httpclient::Client> client;
};

/// What the flags of one command tree write into. A text option counts as given when it is not empty.
struct assistantInstallOptions {
  std::string installDir = kDefaultAssistantInstallDir;
  std::string file;
  std::string sha256;
  std::string version;
  bool yes = false;
  bool force = false;
  bool testManifest = false;
  assistantSources sources;
};

/// The bundled copy's identity and the slot selected for its protocol (empty when none is usable).
struct assistantState {
  assistant::Identity bundled;
  assistant::Slot selected;
};

/// A removal to run once on every way out (does nothing when empty).
using cleanupAction = std::function<void()>;

// --- install (vexla_assistant_install.cc) ---

errors::Status validateAssistantInstallFlags(const assistantInstallOptions& o);
errors::Status runAssistantInstall(const RunContext& ctx, const assistantInstallOptions& o);
errors::Result<assistantState> readAssistantState(const std::string& installDir);
errors::Result<assistant::Identity> readBundledIdentity(const std::string& installDir);

struct resolvedPackage {
  std::string path;                          // empty: the administrator declined
  std::optional<assistant::Identity> expected;
  cleanupAction cleanup;
  base::InstallDirLock lock;                 // held from the answered prompt to the end of the command
};
/// On failure the clean-up already ran (nothing is left to the caller).
errors::Result<resolvedPackage> resolveAssistantPackage(const RunContext& ctx, const assistantInstallOptions& o,
                                                        const assistantState& state);

struct chosenRelease {
  std::optional<assistant::ManifestEntry> entry;  // absent: declined
  std::string protocol;
};
errors::Result<chosenRelease> chooseAssistantRelease(const RunContext& ctx, const assistantInstallOptions& o,
                                                     const assistantState& state);

errors::Result<resolvedPackage> downloadAssistantPackage(std::stop_token stop, httpclient::Client& client,
                                                         const std::string& protocol,
                                                         const assistant::ManifestEntry& entry);

errors::Result<bool> confirmAssistantInstall(int in_fd, std::stop_token stop, std::ostream& out,
                                             const std::string& offered, const assistantState& state);
std::string describeAdminSlot(const assistantState& state);
/// One answer line: true only for "y" or "Y" (white space around it ignored).
errors::Result<bool> readYes(int in_fd, std::stop_token stop);
void writeSelectionNotes(std::ostream& out, const assistant::Identity& bundled, const assistant::Slot& slot);
void writeWayBack(std::ostream& out, const assistantState& state, const assistant::Slot& installed);
/// The text as one word for a POSIX shell: unchanged when it is made only of safe characters, else in
/// single quotes.
std::string shellQuote(std::string_view text);
void writeAccessWarning(std::ostream& out, const std::string& installDir, const assistant::Slot& slot);

/// Fails when the output stream is in a failed state (a write to it failed).
errors::Status checkOutput(std::ostream& out);

// --- select (vexla_assistant_select.cc) ---

errors::Status runAssistantSelect(const RunContext& ctx, const std::string& installDir, bool bundled);
errors::Status selectInstalledSlot(std::ostream& out, const std::string& installDir, const std::string& name);
errors::Status selectBundled(std::ostream& out, const std::string& installDir);

// --- list and list-available (vexla_assistant_list.cc) ---

/// Aligned tables: rows go to an aligner, finished lines (trailing spaces trimmed) to `out` on Flush.
class tableWriter {
 public:
  explicit tableWriter(std::ostream& out);
  errors::Result<size_t> Write(std::string_view bytes);
  errors::Status Flush();

 private:
  std::ostream* out;
  std::string buffer;
  ColumnAligner tw;
};
tableWriter newTableWriter(std::ostream& out);

errors::Status runAssistantList(const RunContext& ctx, const std::string& installDir);
errors::Status runAssistantListAvailable(const RunContext& ctx, const std::string& installDir,
                                         const assistantSources& sources);
assistant::Selections readSelectionsForDisplay(std::ostream& out, const std::string& installDir);
errors::Result<std::map<std::string, assistant::Slot>> writeSlotTable(std::ostream& out,
                                                                      const std::string& installDir,
                                                                      const assistant::Selections& selections);
void writeBundledRow(tableWriter& table, const std::string& installDir);
void writeStaleSelections(std::ostream& out, const assistant::Selections& selections,
                          const std::map<std::string, assistant::Slot>& valid);
struct installedSet {
  std::set<std::string> versions;
  std::string selected;  // version of the selected slot of the protocol, empty if none
};
errors::Result<installedSet> installedVersions(const std::string& installDir, const std::string& protocol,
                                               const assistant::Selections& selections);

// --- cleanup (vexla_assistant_cleanup.cc) ---

struct assistantCleanupOptions {
  std::string keep;
  bool yes = false;
  bool dryRun = false;
};
errors::Status runAssistantCleanup(const RunContext& ctx, const std::string& installDir,
                                   const assistantCleanupOptions& o);
errors::Result<bool> confirmAssistantCleanup(int in_fd, std::stop_token stop, std::ostream& out,
                                             const std::vector<std::string>& names);
errors::Result<std::vector<std::string>> stillRemovable(std::ostream& out, const std::string& installDir,
                                                        const std::string& keep,
                                                        const std::vector<std::string>& names);
void writeIndented(std::ostream& out, const std::vector<std::string>& texts);

// --- --json of list, list-available and cleanup --dry-run (vexla_assistant_json.cc) ---

errors::Status runAssistantListJSON(const RunContext& ctx, const std::string& installDir);
errors::Status runAssistantListAvailableJSON(const RunContext& ctx, const std::string& installDir,
                                             const assistantSources& sources);
/// What cleanup --dry-run would remove with this keep name, and the slots it keeps because a process uses them.
errors::Status runAssistantCleanupJSON(const RunContext& ctx, const std::string& installDir, const std::string& keep);

}  // namespace cmd
