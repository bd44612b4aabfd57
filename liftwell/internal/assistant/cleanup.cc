/*
 * Decides which entries under "versions" may go, deletes the ones it is given, and clears what
 * interrupted commands left behind. RemovableSlots only reads the store; its result is the list a
 * caller hands to RemoveSlots. RemoveSlots checks each name again and moves the slot to a staging
 * name before deleting it, and a deletion that stops half-way is finished by RemoveLeftovers,
 * which finds such directories by their prefix.
 */
#include "liftwell/internal/assistant/cleanup.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/remove_aside.h"
#include "liftwell/internal/assistant/install.h"
#include "liftwell/internal/assistant/layout.h"
#include "liftwell/internal/assistant/selections.h"

namespace assistant {

errors::Result<std::vector<std::string>> RemovableSlots(std::string_view installDir, std::string_view keep) {
  std::vector<std::string> names = TRY(SlotEntries(installDir));
  auto sel = ReadSelections(installDir);
  // Going on without the selections would make every slot look unselected, and so offer the ones
  // in use by sessions for removal.
  if (!sel) {
    return errors::Fail(
        errors::Wrap(sel.error(), "{}; fix or delete it before cleaning up", sel.error().message()));
  }
  std::set<std::string, std::less<>> kept;
  for (const auto& [protocol, slot] : *sel) kept.insert(slot);
  if (!keep.empty()) {
    // The match is exact, so a mistyped keep is an error; otherwise the slot it was meant to spare
    // would be removed.
    if (std::find(names.begin(), names.end(), keep) == names.end())
      return errors::Failf("{} is not installed in {}", base::Quote(keep), VersionsDir(installDir));
    kept.insert(std::string(keep));
  }
  std::vector<std::string> out;
  for (auto& n : names)
    if (!kept.contains(n)) out.push_back(std::move(n));
  return out;
}

void RemoveLeftovers(std::string_view installDir) {
  const std::string versions = VersionsDir(installDir);
  if (auto entries = base::ListDir(versions)) {
    for (const base::DirEntry& e : *entries) {
      // Failures are ignored here: an entry that stays behind is tried again by the next call.
      if (e.name.starts_with(kStagingPrefix)) (void)base::RemoveAll(base::Join(versions, e.name));
    }
  }
  if (auto entries = base::ListDir(installDir)) {
    for (const base::DirEntry& e : *entries) {
      const std::string& n = e.name;
      if (n.starts_with(".selected-") && n.ends_with(".json")) (void)base::RemoveAll(base::Join(installDir, n));
    }
  }
}

errors::Status RemoveSlots(std::string_view installDir, const std::vector<std::string>& names) {
  std::string failures;
  std::optional<errors::Error> first;
  auto record = [&](const errors::Error& e) {
    if (!first) first = e;
    if (!failures.empty()) failures += "\n";
    failures += e.message();
  };
  for (const auto& name : names) {
    if (!IsUsableSlotName(name)) {
      record(errors::New(fmt::format("refusing to remove {}: not a slot name", base::Quote(name))));
      continue;
    }
    std::string path = base::Join(VersionsDir(installDir), name);
    // Renamed to a staging name first: a kill part-way leaves no half-deleted slot under a name that a
    // later install could adopt, only a staging directory that the next locked command removes.
    if (auto s = base::RemoveAside(path, kRemovingPrefix); !s)
      record(errors::Annotate(s.error(), "cannot remove {}", path));
  }
  if (!first) return errors::Ok();
  // One failure keeps its cause (and so its errno) reachable; several are joined line by line.
  if (failures == first->message()) return errors::Fail(*first);
  return errors::Failf("{}", failures);
}

}  // namespace assistant
