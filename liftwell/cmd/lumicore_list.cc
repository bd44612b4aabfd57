// `lumicore list`: the version directories of the install directory as a table or, with --json, as
// data. Reads only: no write access needed, no lock taken, nothing written.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <tuple>

#include "base/disk_use.h"
#include "base/files.h"
#include "base/path_users.h"
#include "base/paths.h"
#include "base/quote.h"
#include "liftwell/cmd/command.h"
#include "liftwell/cmd/json_output.h"
#include "liftwell/cmd/lumicore.h"
#include "liftwell/cmd/lumicore_internal.h"
#include "liftwell/cmd/vexla_assistant_internal.h"
#include "liftwell/internal/downloader/metadata.h"
#include "liftwell/internal/installer/version_dirs.h"

namespace cmd {
namespace lumicore_list {
namespace {

constexpr const char* kListDescription =
    "List the Lumicore version directories of the install directory, oldest version first,\n"
    "with whether their documentation is installed, their disk use (as du -sh counts it) and the\n"
    "running processes that use them. The \"bundled\" directory is not a version and is not listed.\n"
    "Needs no write access.\n"
    "\n"
    "Examples:\n"
    "  kelvane-server upgrade lumicore list\n"
    "  kelvane-server upgrade lumicore list --json";

struct ListFlags {
  bool json = false;
  std::string install_dir = kDefaultLumicoreInstallDir;
};

// What is known of one version directory; an empty optional is a fact that could not be read.
struct VersionRow {
  std::string version;
  std::optional<bool> docs;
  std::optional<uint64_t> bytes;
  std::vector<base::PathUser> users;
  std::string unreadable;  // the first error met while reading it; empty when everything is known
};

// Three answers: true for a directory named "docs", false when there is no such entry or it is
// something else, and nullopt when the look itself failed, with the reason left in `unreadable`.
std::optional<bool> hasDocs(const std::string& dir, std::string& unreadable) {
  auto st = base::Lstat(base::Join(dir, "docs"));
  if (st) return S_ISDIR(st->st_mode);
  if (errors::IsNotExist(st.error())) return false;
  // Keeps the first error only, since the listing has room for one reason per version.
  if (unreadable.empty()) unreadable = st.error().message();
  return std::nullopt;
}

// Row i, paths[i] and versions[i] belong together, so the rows keep the order of `versions`.
// Process users are looked up for all paths in one call, and the result is keyed by the same path
// strings.
std::vector<VersionRow> readRows(const std::string& install_dir, const std::vector<std::string>& versions) {
  std::vector<std::string> paths;
  for (const auto& v : versions) paths.push_back(base::Join(install_dir, v));
  auto users = base::FindAllPathUsers(paths);
  std::vector<VersionRow> rows;
  for (size_t i = 0; i < versions.size(); ++i) {
    VersionRow row{.version = versions[i]};
    row.docs = hasDocs(paths[i], row.unreadable);
    // A failure leaves the size empty but keeps the row. If the docs lookup failed before it, that
    // earlier error stays as the reason, and both facts show as unknown.
    if (auto bytes = base::DiskUse(paths[i])) {
      row.bytes = *bytes;
    } else if (row.unreadable.empty()) {
      row.unreadable = bytes.error().message();
    }
    // A path that is not in the map has no known users, and its list stays empty.
    if (auto it = users.find(paths[i]); it != users.end()) row.users = std::move(it->second);
    rows.push_back(std::move(row));
  }
  return rows;
}

// A cell of the text table: as it is, unless it holds a character that would break the line or the
// columns (control characters, invalid UTF-8), in which case in the %q form.
std::string cell(const std::string& text) {
  // Compares what stands between the quote marks with the original. For bash the quoted form has 6
  // characters, and the 4 from position 1 equal the text, so it is shown bare. A tab becomes an
  // escape, the two differ, and the quoted form is used.
  std::string quoted = base::Quote(text);
  return quoted.compare(1, quoted.size() - 2, text) == 0 ? text : quoted;
}

errors::Status writeText(std::ostream& out, const std::vector<VersionRow>& rows) {
  tableWriter table = newTableWriter(out);
  table.Write("VERSION\tDOCS\tSIZE\tIN USE\n");
  for (const VersionRow& r : rows) {
    std::string docs = r.docs ? (*r.docs ? "yes" : "no") : "-";
    std::string size = r.bytes ? base::HumanSize(*r.bytes) : "-";
    std::string users;
    for (const base::PathUser& u : r.users) {
      // Two users give a cell such as "412 (node), 977 (bash)". The command name goes through
      // cell() because a tab in it would start a new column.
      users += (users.empty() ? "" : ", ") + std::to_string(u.pid) + " (" + cell(u.comm) + ")";
    }
    table.Write(r.version + "\t" + docs + "\t" + size + "\t" + users + "\n");
  }
  // Flushed before the notes, which go straight to `out`, so that they come after the table.
  RETURN_IF_ERROR(table.Flush());
  for (const VersionRow& r : rows) {
    if (r.unreadable.empty()) continue;
    out << "Note: " << r.version << " could not be read whole (" << r.unreadable
        << "); what is not known is shown as \"-\".\n";
  }
  return checkOutput(out);
}

// Unknown facts are written as null and not left out, so each object has the same keys and a
// script can tell "no docs" (false) from "could not be read" (null). With no versions installed
// the document is an empty array.
errors::Status writeDocument(std::ostream& out, const std::vector<VersionRow>& rows) {
  nlohmann::json doc = nlohmann::json::array();
  for (const VersionRow& r : rows) {
    nlohmann::json users = nlohmann::json::array();
    for (const base::PathUser& u : r.users) users.push_back({{"pid", u.pid}, {"command", u.comm}});
    doc.push_back({{"version", r.version},
                   {"docs", r.docs ? nlohmann::json(*r.docs) : nlohmann::json(nullptr)},
                   {"sizeBytes", r.bytes ? nlohmann::json(*r.bytes) : nlohmann::json(nullptr)},
                   {"inUse", std::move(users)},
                   {"note", r.unreadable.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.unreadable)}});
  }
  return writeJSON(out, doc);
}

// An install directory that cannot be listed is an error here, even when it does not exist,
// whereas --check takes a missing one to hold no version. Sorting comes before the rows are read,
// so the table and the JSON share one order.
errors::Status runList(const RunContext& ctx, const ListFlags& f) {
  auto found = installer::FindInstalledVersions(f.install_dir);
  if (!found) return errors::Fail(found.error(), "failed to list installed versions");
  std::vector<VersionRow> rows = readRows(f.install_dir, inVersionOrder(std::move(*found)));
  return f.json ? writeDocument(ctx.out, rows) : writeText(ctx.out, rows);
}

}  // namespace
}  // namespace lumicore_list

// The tuple compares `ok` first, and false sorts before true, which puts names that did not parse
// at the front. Numbers matter for the rest: 2026.03.0-99 comes before 2026.03.0-212, while as
// text it would come after. Cleanup takes its --keep-latest versions from the end of this list, so
// the oldest-first order must stay.
std::vector<std::string> inVersionOrder(std::vector<std::string> versions) {
  auto key = [](const std::string& name) {
    const downloader::ParsedVersion v = downloader::parseVersionComponents(name);
    return std::make_tuple(v.ok, v.year, v.month, v.release, v.build);
  };
  std::stable_sort(versions.begin(), versions.end(),
                   [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return versions;
}

CLI::App* newLumicoreListCommand(CLI::App* lumicore) {
  CLI::App* cmd = AddCommand(lumicore, "list", "List the installed Lumicore versions",
                             lumicore_list::kListDescription);
  // The options write into this object when the command line is parsed, after this function has
  // returned. The copy of the pointer in the action keeps it alive until then.
  auto flags = std::make_shared<lumicore_list::ListFlags>();
  cmd->add_flag("--json", flags->json, "Print the list as JSON");
  // An empty group name hides the option from the help text.
  cmd->add_option("--install-dir", flags->install_dir, "Installation directory for Lumicore")->group("");
  SetAction(cmd, [flags](const RunContext& ctx) { return lumicore_list::runList(ctx, *flags); });
  return cmd;
}

}  // namespace cmd
