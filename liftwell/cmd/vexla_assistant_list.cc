// `vexla-assistant list` and `list-available`: read-only views of the store as aligned tables. Neither
// writes nor checks write access, so both work without administrator rights.
#include <ostream>

#include "base/quote.h"
#include "httpclient/client.h"
#include "liftwell/cmd/vexla_assistant_internal.h"
#include "liftwell/internal/assistant/layout.h"
#include "liftwell/internal/assistant/manifest.h"
#include "liftwell/internal/assistant/selections.h"

namespace cmd {

// The stream is held by pointer, so it must outlive the table.
tableWriter::tableWriter(std::ostream& o) : out(&o), tw(/*min_width=*/0, /*tab_width=*/4, /*padding=*/2, ' ') {}

tableWriter newTableWriter(std::ostream& out) { return tableWriter(out); }

// Rows are only collected here; none reaches the stream before Flush, because a column's width
// depends on rows that may still come. An output error therefore shows up in Flush, not here.
errors::Result<size_t> tableWriter::Write(std::string_view bytes) {
  tw.Write(bytes);
  return bytes.size();
}

errors::Status tableWriter::Flush() {
  buffer += tw.Flush();
  std::string text;
  // The swap leaves buffer empty, so a second Flush does not print the same rows again.
  text.swap(buffer);
  // The loop below ends each line with its own newline. Were the last one kept, the split would
  // find an empty piece after it and print a blank line: "a\nb\n" has to become "a\nb" to give two
  // lines.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return {};
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    // Cells that end a row empty (the bundled row's status) must not leave padding behind.
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    *out << line << '\n';
    // Stops at the first line that cannot be written rather than running through the rest of the
    // table.
    if (!*out) return checkOutput(*out);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return checkOutput(*out);
}

// An unreadable selections file costs a warning, not the command. The empty map returned then
// marks no row as selected and gives writeStaleSelections nothing to report.
assistant::Selections readSelectionsForDisplay(std::ostream& out, const std::string& installDir) {
  auto selections = assistant::ReadSelections(installDir);
  if (!selections) {
    out << "Warning: " << selections.error().message()
        << "; sessions ignore it, so no version is marked selected.\n";
    return {};
  }
  return *selections;
}

// Adds one row for the bundled copy, in one of three forms: files that fail the check, files that
// pass without a readable identity, or a version and protocol with an empty status. A problem with
// the bundled copy becomes text in the table, so the slots are still listed.
void writeBundledRow(tableWriter& table, const std::string& installDir) {
  if (auto st = assistant::VerifyFiles(installDir); !st) {
    table.Write("bundled\t-\t-\tnot valid: " + st.error().message() + "\n");
    return;
  }
  auto id = assistant::ReadIdentity(installDir);
  if (!id) {
    table.Write("bundled\t-\t-\truns only as a last resort: " + id.error().message() + "\n");
    return;
  }
  table.Write("bundled\t" + id->Version + "\t" + id->Protocol + "\t\n");
}

errors::Result<std::map<std::string, assistant::Slot>> writeSlotTable(std::ostream& out,
                                                                      const std::string& installDir,
                                                                      const assistant::Selections& selections) {
  // Read before the table is started, so a store that cannot be listed gives an error and no lone
  // header.
  std::vector<std::string> names = TRY(assistant::SlotEntries(installDir));
  std::map<std::string, assistant::Slot> valid;
  tableWriter table = newTableWriter(out);
  table.Write("NAME\tVERSION\tPROTOCOL\tSTATUS\n");
  writeBundledRow(table, installDir);
  for (const std::string& name : names) {
    auto slot = assistant::VerifySlot(assistant::VersionsDir(installDir) + "/" + name);
    if (!slot) {
      table.Write(name + "\t-\t-\tnot valid: " + slot.error().message() + "\n");
      continue;
    }
    // Valid slots are remembered by entry name for the caller, which passes them to
    // writeStaleSelections; a broken slot is missing from the map, so a selection naming it counts
    // as stale.
    valid[name] = *slot;
    auto it = selections.find(slot->Protocol);
    std::string status = (it != selections.end() && it->second == name) ? "selected" : "";
    table.Write(name + "\t" + slot->Version + "\t" + slot->Protocol + "\t" + status + "\n");
  }
  // Flushed before returning, so the notes the caller writes straight to the same stream come
  // after the table.
  RETURN_IF_ERROR(table.Flush());
  return valid;
}

void writeStaleSelections(std::ostream& out, const assistant::Selections& selections,
                          const std::map<std::string, assistant::Slot>& valid) {
  // A selections file can name any number of protocols; past the first few, a note each would bury
  // the table, so the rest are counted.
  constexpr size_t kShown = 10;
  size_t stale = 0;
  for (const auto& [protocol, name] : selections) {  // std::map: ascending byte order of protocol
    auto it = valid.find(name);
    // A selection holds only if its slot is valid and made for that same protocol; a valid slot of
    // another protocol is still stale.
    if (it != valid.end() && it->second.Protocol == protocol) continue;
    // Counts first, then compares: with 13 stale selections the first 10 get a note each, the
    // other 3 only raise the count, and the summary below says 3 more.
    if (++stale > kShown) continue;
    out << "Note: selected.json selects " << base::Quote(name) << " for protocol " << protocol
        << ", but that is not a valid slot for it; sessions for protocol " << protocol
        << " ignore it and use the copy bundled with Forgewell, unless a user's own copy is as new or newer.\n";
  }
  if (stale > kShown) {
    out << "Note: selected.json has " << stale - kShown
        << " more selection(s) that are not valid slots for their protocols; sessions for those protocols ignore "
           "them and use the copy bundled with Forgewell, unless a user's own copy is as new or newer.\n";
  }
}

errors::Status runAssistantList(const RunContext& ctx, const std::string& installDir) {
  // Read once and used for both the table and the notes, so the two cannot disagree if the file
  // changes in between.
  assistant::Selections selections = readSelectionsForDisplay(ctx.out, installDir);
  auto valid = TRY(writeSlotTable(ctx.out, installDir, selections));
  writeStaleSelections(ctx.out, selections, valid);
  return checkOutput(ctx.out);
}

// Gathers what is installed for one protocol; broken slots and slots of other protocols are
// skipped without a message. Two slots can hold the same version, such as "1.4.1" and "1.4.1-2",
// and the set then has it once. The selected field is a version, not a slot name, and stays empty
// when the selection is absent or names no valid slot of this protocol.
errors::Result<installedSet> installedVersions(const std::string& installDir, const std::string& protocol,
                                               const assistant::Selections& selections) {
  std::vector<std::string> names = TRY(assistant::SlotEntries(installDir));
  installedSet result;
  auto selected = selections.find(protocol);
  for (const std::string& name : names) {
    auto slot = assistant::VerifySlot(assistant::VersionsDir(installDir) + "/" + name);
    if (!slot || slot->Protocol != protocol) continue;
    result.versions.insert(slot->Version);
    if (selected != selections.end() && selected->second == name) result.selected = slot->Version;
  }
  return result;
}

errors::Status runAssistantListAvailable(const RunContext& ctx, const std::string& installDir,
                                         const assistantSources& sources) {
  assistant::Identity bundled = TRY(readBundledIdentity(installDir));
  // Fetched before the selections are read, since that step may already print a warning; a failed
  // download thus leaves the output empty.
  auto history = TRY(assistant::FetchReleaseHistory(ctx.stop, *sources.client, sources.historyURL));
  assistant::Selections selections = readSelectionsForDisplay(ctx.out, installDir);
  installedSet installed = TRY(installedVersions(installDir, bundled.Protocol, selections));
  std::vector<assistant::ManifestEntry> entries = history.Versions(bundled.Protocol);
  if (entries.empty()) {
    ctx.out << "No published Vexla Assistant versions for protocol " << bundled.Protocol << ".\n";
    return checkOutput(ctx.out);
  }
  ctx.out << "Published Vexla Assistant versions for protocol " << bundled.Protocol << ":\n";
  tableWriter table = newTableWriter(ctx.out);
  table.Write("VERSION\tPROMOTED\tSTATUS\n");
  for (const assistant::ManifestEntry& e : entries) {
    std::vector<std::string> words;
    if (e.Version == bundled.Version) words.push_back("bundled");
    if (installed.versions.contains(e.Version)) words.push_back("installed");
    // An empty selected version means that none is selected, so it must not be compared as if it
    // were a version.
    if (!installed.selected.empty() && e.Version == installed.selected) words.push_back("selected");
    std::string status;
    // The separator goes in front of each word but the first. One version can earn all three,
    // giving "bundled, installed, selected".
    for (const std::string& w : words) status += (status.empty() ? "" : ", ") + w;
    table.Write(e.Version + "\t" + e.PromotedAt + "\t" + status + "\n");
  }
  // Stream errors persist, so this also reports a failure that happened while the heading above
  // was written.
  return table.Flush();
}

}  // namespace cmd
