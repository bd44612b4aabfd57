// `vexla-assistant cleanup`: removes the slots that no protocol selects.
#include <algorithm>
#include <ostream>
#include <set>

#include "base/install_lock.h"
#include "liftwell/cmd/access.h"
#include "liftwell/cmd/in_use.h"
#include "liftwell/cmd/leftovers.h"
#include "liftwell/cmd/vexla_assistant_internal.h"
#include "liftwell/internal/assistant/cleanup.h"
#include "slogger/slogger.h"

namespace cmd {

// Deletes unselected slots from the store, narrowing the candidates step by step.
// runAssistantCleanup collects the removable names, filters out those in use, and stops early when
// none are left or only a dry run was asked for. Otherwise it confirms unless told not to, takes
// the lock, filters for use again and removes the rest. The lock has to be held before leftovers
// are swept and slots removed.
void writeIndented(std::ostream& out, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) out << "  " << t << "\n";
}

errors::Result<bool> confirmAssistantCleanup(int in_fd, std::stop_token stop, std::ostream& out,
                                             const std::vector<std::string>& names) {
  out << "WARNING: running Kelvane Pro sessions keep the version they started with; remove a version only once no "
         "session uses it.\n";
  out << "The following version(s) will be removed:\n";
  writeIndented(out, names);
  out << "Remove these versions? [y/N]: ";
  // The question must be written before an answer is awaited; if that fails, the command ends with
  // nothing removed.
  RETURN_IF_ERROR(checkOutput(out));
  return readYes(in_fd, stop);
}

// Intersects the agreed names with a fresh list, keeping the order of the agreed ones. If A and B
// were agreed and B and C are removable now, the result is B, with a line printed about A. C is
// left out because nobody confirmed it.
errors::Result<std::vector<std::string>> stillRemovable(std::ostream& out, const std::string& installDir,
                                                        const std::string& keep,
                                                        const std::vector<std::string>& names) {
  std::vector<std::string> now = TRY(assistant::RemovableSlots(installDir, keep));
  std::vector<std::string> result;
  for (const std::string& name : names) {
    if (std::find(now.begin(), now.end(), name) != now.end()) {
      result.push_back(name);
    } else {
      out << "Keeping " << name << ": it is now in use by new sessions.\n";
    }
  }
  return result;
}

errors::Status runAssistantCleanup(const RunContext& ctx, const std::string& installDir,
                                   const assistantCleanupOptions& o) {
  std::vector<std::string> names = TRY(assistant::RemovableSlots(installDir, o.keep));
  // A slot that a running session uses stays where it is.
  std::set<std::string> inUse;
  names = withoutEntriesInUse(ctx.out, assistant::VersionsDir(installDir), names, inUse);
  if (names.empty()) {
    // A dry run must leave the store as it is, so it skips even this sweep.
    if (!o.dryRun) sweepLeftoversIfUnlocked(installDir, assistant::RemoveLeftovers);
    ctx.out << "No versions to remove.\n";
    return checkOutput(ctx.out);
  }
  if (o.dryRun) {
    ctx.out << "Would remove:\n";
    writeIndented(ctx.out, names);
    return checkOutput(ctx.out);
  }
  // Checked before the prompt, so nobody is asked to confirm a removal that could not be carried
  // out.
  RETURN_IF_ERROR(checkInstallDirWritable(installDir));
  // Declared outside the branches so that the lock taken in either one lasts until the function
  // returns.
  base::InstallDirLock lock;
  if (!o.yes) {
    bool accepted = TRY(confirmAssistantCleanup(ctx.in_fd, ctx.stop, ctx.out, names));
    if (!accepted) {
      ctx.out << "Cleanup cancelled.\n";
      return checkOutput(ctx.out);
    }
    // Locked only after the answer, so the re-check sees what other commands selected while the
    // prompt waited, and nothing can change between the re-check and the removal.
    lock = TRY(base::LockInstallDir(installDir));
    names = TRY(stillRemovable(ctx.out, installDir, o.keep, names));
  } else {
    lock = TRY(base::LockInstallDir(installDir));
  }
  assistant::RemoveLeftovers(installDir);  // what killed commands left behind
  // A session may have started using one while the prompt waited.
  names = withoutEntriesInUse(ctx.out, assistant::VersionsDir(installDir), names, inUse);
  // Returning here skips the log record and the count below, which therefore appear only after
  // RemoveSlots reported success.
  if (auto st = assistant::RemoveSlots(installDir, names); !st) {
    return errors::Fail(st.error(), "cleanup completed with errors");
  }
  slogger::Default().Info("Vexla Assistant versions removed", "component", kAssistantCleanupComponent, "slots",
                          names);
  ctx.out << "Removed " << names.size() << " version(s).\n";
  return checkOutput(ctx.out);
}

}  // namespace cmd
