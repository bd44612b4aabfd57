// `vexla-assistant select`: records which slot new sessions of a protocol run, or returns them to the
// bundled copy.
#include <ostream>

#include "base/install_lock.h"
#include "base/quote.h"
#include "liftwell/cmd/access.h"
#include "liftwell/cmd/vexla_assistant_internal.h"
#include "liftwell/internal/assistant/cleanup.h"
#include "liftwell/internal/assistant/layout.h"
#include "liftwell/internal/assistant/selections.h"

namespace cmd {

errors::Status selectInstalledSlot(std::ostream& out, const std::string& installDir, const std::string& name) {
  // A name that cannot be a slot is refused before anything on disk is looked at.
  if (!assistant::IsUsableSlotName(name)) {
    return errors::Failf("cannot select {}: not a slot name; see \"list\"", base::Quote(name));
  }
  RETURN_IF_ERROR(checkInstallDirWritable(installDir));
  base::InstallDirLock lock = TRY(base::LockInstallDir(installDir));
  assistant::RemoveLeftovers(installDir);  // what killed commands left behind
  auto slot = assistant::VerifySlot(assistant::VersionsDir(installDir) + "/" + name);
  if (!slot) {
    return errors::Fail(slot.error(), "cannot select {}", base::Quote(name));
  }
  // The slot is selected for its own protocol, whichever one the bundled copy runs.
  if (auto st = assistant::SelectSlot(installDir, slot->Protocol, slot->Name); !st) {
    return errors::Fail(st.error(), "cannot select {}", base::Quote(name));
  }
  out << "Selected Vexla Assistant " << slot->Version << " (" << slot->Name << ") for protocol " << slot->Protocol
      << ".\n";
  // Without a readable bundled identity the notes cannot be worked out; the selection itself stands.
  if (auto bundled = assistant::ReadIdentity(installDir)) writeSelectionNotes(out, *bundled, *slot);
  writeAccessWarning(out, installDir, *slot);
  return checkOutput(out);
}

errors::Status selectBundled(std::ostream& out, const std::string& installDir) {
  RETURN_IF_ERROR(checkInstallDirWritable(installDir));
  base::InstallDirLock lock = TRY(base::LockInstallDir(installDir));
  assistant::RemoveLeftovers(installDir);  // what killed commands left behind
  assistant::Identity bundled = TRY(readBundledIdentity(installDir));
  auto removed = assistant::UnselectProtocol(installDir, bundled.Protocol);
  if (!removed) {
    return errors::Fail(removed.error(), "cannot select the bundled copy");
  }
  if (*removed) {
    out << "Removed the selection for protocol " << bundled.Protocol
        << ". New Kelvane Pro sessions use the copy bundled with Forgewell (" << bundled.Version
        << "), except where users can install their own copy and theirs is as new or newer; running sessions keep "
           "their current version until they restart.\n";
  } else {
    out << "No version is selected for protocol " << bundled.Protocol << "; nothing to change.\n";
  }
  return checkOutput(out);
}

}  // namespace cmd
