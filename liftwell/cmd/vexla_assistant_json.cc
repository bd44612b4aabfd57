// --json of `vexla-assistant list`, `list-available` and `cleanup --dry-run`: the facts the text shows,
// as one JSON document each, read from the store the same way.
#include <nlohmann/json.hpp>

#include "httpclient/client.h"
#include "liftwell/cmd/in_use.h"
#include "liftwell/cmd/json_output.h"
#include "liftwell/cmd/vexla_assistant_internal.h"
#include "liftwell/internal/assistant/cleanup.h"

namespace cmd {
namespace {

using nlohmann::json;

// Empty text becomes JSON null rather than "", so a promotedAt the manifest leaves empty reads as
// absent; any other text passes through unchanged.
json textOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The selections for marking versions selected; a file that cannot be read marks none, and its error
// goes to the document's "selectionsError".
assistant::Selections readSelectionsForDocument(const std::string& installDir, json& doc) {
  auto selections = assistant::ReadSelections(installDir);
  // Written on success too, as null, so the key is in the document whether or not the file could
  // be read.
  doc["selectionsError"] = selections ? json(nullptr) : json(selections.error().message());
  // After a failed read the caller gets an empty map, so its lookups find nothing and the command
  // goes on instead of failing.
  return selections ? *selections : assistant::Selections{};
}

json bundledDocument(const std::string& installDir) {
  // The defaults describe a copy that failed its check. Each branch below overwrites what it has
  // learned, so all five keys are present whichever one runs.
  json bundled = {{"version", nullptr}, {"protocol", nullptr}, {"valid", false}, {"lastResort", false},
                  {"reason", nullptr}};
  if (auto st = assistant::VerifyFiles(installDir); !st) {
    bundled["reason"] = st.error().message();
  } else if (auto id = assistant::ReadIdentity(installDir); !id) {
    // The files verify but the identity cannot be read: valid and lastResort are both true,
    // version and protocol stay null, and reason holds the identity error. It is the JSON form of
    // the "runs only as a last resort" row in writeBundledRow.
    bundled["valid"] = true;
    bundled["lastResort"] = true;
    bundled["reason"] = id.error().message();
  } else {
    bundled["valid"] = true;
    bundled["version"] = id->Version;
    bundled["protocol"] = id->Protocol;
  }
  return bundled;
}

}  // namespace

errors::Status runAssistantListJSON(const RunContext& ctx, const std::string& installDir) {
  json doc = json::object();
  const assistant::Selections selections = readSelectionsForDocument(installDir, doc);
  // Nothing is printed before writeJSON at the end, so a failure here returns an error without
  // half a document on the output.
  const std::vector<std::string> names = TRY(assistant::SlotEntries(installDir));
  doc["bundled"] = bundledDocument(installDir);
  std::map<std::string, assistant::Slot> valid;
  json slots = json::array();
  for (const std::string& name : names) {
    auto slot = assistant::VerifySlot(assistant::VersionsDir(installDir) + "/" + name);
    if (!slot) {
      slots.push_back({{"name", name}, {"version", nullptr}, {"protocol", nullptr}, {"valid", false},
                       {"selected", false}, {"reason", slot.error().message()}});
      continue;
    }
    // The lookup goes by the slot's own protocol. If p8 selects "1.1" and that slot is for p7, the
    // slot is not marked selected here and the pair turns up in ignoredSelections below.
    auto it = selections.find(slot->Protocol);
    slots.push_back({{"name", name}, {"version", slot->Version}, {"protocol", slot->Protocol}, {"valid", true},
                     {"selected", it != selections.end() && it->second == name}, {"reason", nullptr}});
    // Keyed by directory entry name, not by version, because selection values are compared with
    // entry names.
    valid[name] = *slot;
  }
  doc["slots"] = std::move(slots);
  // The selections that sessions ignore, which the text lists as notes after the table.
  json ignored = json::array();
  for (const auto& [protocol, name] : selections) {
    auto it = valid.find(name);
    if (it == valid.end() || it->second.Protocol != protocol) ignored.push_back({{"protocol", protocol}, {"slot", name}});
  }
  doc["ignoredSelections"] = std::move(ignored);
  return writeJSON(ctx.out, doc);
}

errors::Status runAssistantListAvailableJSON(const RunContext& ctx, const std::string& installDir,
                                             const assistantSources& sources) {
  // The bundled identity comes first because its protocol filters both the release history and the
  // installed slots.
  assistant::Identity bundled = TRY(readBundledIdentity(installDir));
  auto history = TRY(assistant::FetchReleaseHistory(ctx.stop, *sources.client, sources.historyURL));
  json doc = {{"protocol", bundled.Protocol}};
  const assistant::Selections selections = readSelectionsForDocument(installDir, doc);
  installedSet installed = TRY(installedVersions(installDir, bundled.Protocol, selections));
  json versions = json::array();
  for (const assistant::ManifestEntry& e : history.Versions(bundled.Protocol)) {
    versions.push_back({{"version", e.Version},
                        {"promotedAt", textOrNull(e.PromotedAt)},
                        {"bundled", e.Version == bundled.Version},
                        {"installed", installed.versions.contains(e.Version)},
                        {"selected", !installed.selected.empty() && e.Version == installed.selected}});
  }
  doc["versions"] = std::move(versions);
  return writeJSON(ctx.out, doc);
}

errors::Status runAssistantCleanupJSON(const RunContext& ctx, const std::string& installDir, const std::string& keep) {
  // Unlike the two listings, this fails when the selections cannot be read: RemovableSlots returns
  // the error and no document is printed.
  std::vector<std::string> names = TRY(assistant::RemovableSlots(installDir, keep));
  std::vector<EntryInUse> in_use;
  // This call also fills in_use, so the loop that builds "inUse" has to stay after it.
  json doc = {{"remove", splitEntriesInUse(assistant::VersionsDir(installDir), names, in_use)}};
  json users = json::array();
  for (const EntryInUse& e : in_use) users.push_back({{"slot", e.name}, {"pid", e.user.pid}, {"command", e.user.comm}});
  doc["inUse"] = std::move(users);
  return writeJSON(ctx.out, doc);
}

}  // namespace cmd
