// The `vexla-assistant` install action: check, read the store, resolve and confirm the package, lock,
// install, select, then tell the administrator how to go back.
#include <cerrno>
#include <cstdio>
#include <ostream>

#include "base/install_lock.h"
#include "base/interrupt.h"
#include "base/prompt.h"
#include "base/quote.h"
#include "base/scope_guard.h"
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
// Puts one package into the store and makes it the selected one. runAssistantInstall drives the
// work: a package is resolved from a local file or a download and travels as a resolvedPackage,
// which bundles its path, the identity expected of it, a clean-up action and the lock. An empty
// path in it means the administrator declined. The store's state is read once at the start, so the
// prompt and the closing advice both compare against the situation before the change.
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
  // Comes before any prompt or download, so missing write access is reported before time is spent
  // on either.
  RETURN_IF_ERROR(checkInstallDirWritable(o.installDir));
  assistantState state = TRY(readAssistantState(o.installDir));

  resolvedPackage pkg = TRY(resolveAssistantPackage(ctx, o, state));
  // From here on the package's removal runs exactly once, whichever way this returns.
  base::ScopeGuard cleanup([action = std::move(pkg.cleanup)] {
    // The action is empty for a local file and after a declined prompt, and calling an empty
    // std::function throws.
    if (action) action();
  });
  // Declared after the guard and so destroyed before it: the lock is let go first, then the
  // downloaded file is removed.
  base::InstallDirLock lock = std::move(pkg.lock);  // held to the end of the command

  // Declined: no lock was taken, so nothing here is ours to sweep.
  if (pkg.path.empty()) {
    ctx.out << "Upgrade cancelled.\n";
    return checkOutput(ctx.out);
  }
  assistant::RemoveLeftovers(o.installDir);  // what killed commands left behind
  // A signal that came after the download finished still ends the run before the store changes.
  if (ctx.stop.stop_requested()) return errors::Fail(base::ErrInterrupted());

  // pkg.expected is set for a download and absent for --file, where no version or protocol was
  // announced beforehand.
  auto installed = assistant::InstallPackage(o.installDir, pkg.path, pkg.expected, o.force);
  if (!installed) {
    return errors::Fail(installed.error(), "installation failed");
  }
  const assistant::Slot& slot = installed->slot;
  // A failure here does not undo the installation. The slot stays in place, and the message
  // carries the exact command that completes the job, with the name quoted for pasting into a
  // shell.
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
  // state still describes the store before SelectSlot ran, so state.selected is the previous slot,
  // which writeWayBack relies on.
  writeSelectionNotes(ctx.out, state.bundled, slot);
  writeWayBack(ctx.out, state, slot);
  writeAccessWarning(ctx.out, o.installDir, slot);
  return checkOutput(ctx.out);
}

// Reads the identity from the install directory itself, while installed slots are read from below
// VersionsDir. The protocol found here decides which selection and which manifest entry apply, so
// a failure ends the command.
errors::Result<assistant::Identity> readBundledIdentity(const std::string& installDir) {
  auto id = assistant::ReadIdentity(installDir);
  if (!id) {
    return errors::Fail(id.error(),
                        "cannot determine the Vexla Assistant protocol this Forgewell runs from its bundled copy");
  }
  return *id;
}

// Unreadable selections are an error, but a selection that cannot be used is not: selected then
// stays empty, and the prompt shows "none".
errors::Result<assistantState> readAssistantState(const std::string& installDir) {
  assistantState state;
  state.bundled = TRY(readBundledIdentity(installDir));
  auto selections = assistant::ReadSelections(installDir);
  if (!selections) return errors::Fail(assistant::UnreadableSelections(selections.error()));
  auto it = selections->find(state.bundled.Protocol);
  // The recorded name becomes part of a path on the next line, so it has to pass the name check
  // first.
  if (it != selections->end() && assistant::IsUsableSlotName(it->second)) {
    auto slot = assistant::VerifySlot(assistant::VersionsDir(installDir) + "/" + it->second);
    // A slot of another protocol counts as no selection, even if it verifies.
    if (slot && slot->Protocol == state.bundled.Protocol) state.selected = *slot;
  }
  return state;
}

// With --file there is no prompt and no download. Otherwise a release is chosen first, then the
// lock is taken, then the package is downloaded. The lock leaves inside the result in both cases.
errors::Result<resolvedPackage> resolveAssistantPackage(const RunContext& ctx, const assistantInstallOptions& o,
                                                        const assistantState& state) {
  if (!o.file.empty()) {
    if (!o.sha256.empty()) {
      std::string expected = o.sha256;
      // Turns a digest given as AB12 into ab12 before it is compared. The cast to unsigned char is
      // needed because tolower is undefined for negative values other than EOF.
      for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto st = downloader::VerifyChecksum(o.file, expected); !st) {
        return errors::Fail(st.error(), "file validation failed");
      }
    }
    // The clean-up stays empty because the file is the administrator's own and must not be deleted
    // afterwards.
    resolvedPackage pkg{o.file, std::nullopt, {}, {}};
    pkg.lock = TRY(base::LockInstallDir(o.installDir));
    return pkg;
  }
  chosenRelease chosen = TRY(chooseAssistantRelease(ctx, o, state));
  if (!chosen.entry) return resolvedPackage{};
  // Taken once the prompt is answered (never while it waits) and before the download, so a second
  // command is refused at once instead of after a long download.
  base::InstallDirLock lock = TRY(base::LockInstallDir(o.installDir));
  // If the download fails, TRY returns and the local lock ends with this scope; on success it
  // moves into the package.
  resolvedPackage pkg = TRY(downloadAssistantPackage(ctx.stop, *o.sources.client, chosen.protocol, *chosen.entry));
  pkg.lock = std::move(lock);
  return pkg;
}

// An explicit version is looked up in the release history and is not confirmed again. Its protocol
// comes from the match and is passed on as found. Without a version, the manifest entry for the
// bundled protocol is used, and the prompt appears unless --yes was given.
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
    // Captures the progress line by reference, which holds because the download runs and ends
    // within this function.
    d.progress = [&progress](uint64_t got, std::optional<uint64_t> total) { progress.Update(got, total); };
  }
  auto path = d.DownloadToTempFile(stop, entry.URL, "");
  // Called before the result is checked, so the progress line is closed after a failed download
  // too.
  progress.Finish();
  if (!path) return errors::Fail(downloader::WrapDownloadFailure(path.error(), "download failed"));

  std::string file = *path;
  // Copies the path, since the action runs after this function has returned. A file that is
  // already gone counts as removed, and any other failure is only logged, so it cannot change the
  // outcome of the command.
  cleanupAction remove = [file] {
    if (std::remove(file.c_str()) != 0 && errno != ENOENT) {
      slogger::Default().Warn("could not remove download", "component", kAssistantUpgradeComponent, "path", file,
                              "error", errors::PathError("remove", file, errno));
    }
  };
  std::string expected = entry.SHA256;
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto st = downloader::VerifyChecksum(file, expected); !st) {
    // The caller receives no package on this path and so has no action to run; without this call
    // the rejected file would stay on disk.
    remove();
    return errors::Fail(st.error(), "download failed");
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
    // Versions that cannot be ordered produce no note. With 1.4.1 offered and 1.5.0 selected, the
    // order is negative and the note is printed.
    if (c.comparable && c.order < 0) {
      out << "Note: " << offered << " is older than the installed " << state.selected.Version
          << "; installing it selects " << offered << " instead.\n";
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
  // A failed read is returned as an error and not as false, so callers do not mistake it for a
  // refusal.
  auto answer = TRY(base::ReadAnswerLine(in_fd, stop));
  return base::IsYes(answer);
}

// Prints exactly one of three notes. The protocol is tested first, because a slot for another
// protocol will not run here whatever its version. Next comes an older version: slot 1.4.1 beside
// bundled 1.5.0 reports that the bundled copy runs.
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
  // Selections are kept per protocol, so installing for another one left this Forgewell's
  // selection unchanged and there is nothing to go back to.
  if (installed.Protocol != state.bundled.Protocol) return;
  if (!previous.Empty()) {
    auto c = assistant::CompareVersions(previous.Version, state.bundled.Version);
    // A previous slot older than the bundled copy was not what sessions ran, so naming it would
    // mislead. With previous 1.3.0, bundled 1.4.0 and installed 1.5.0, the advice becomes
    // --bundled. Versions that cannot be compared still get the advice to select the previous
    // slot.
    if (!(c.comparable && c.order < 0)) {
      out << "To go back to " << previous.Version
          << ", run: sudo kelvane-server upgrade vexla-assistant select " << shellQuote(previous.Name) << "\n";
      return;
    }
  }
  auto c = assistant::CompareVersions(installed.Version, state.bundled.Version);
  // The bundled copy is newer and already runs, so no command is needed to return to it.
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
      // A single quote cannot appear inside single quotes, so this closes them, adds an escaped
      // quote and opens them again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Only prints a warning and returns nothing, because the slot is already installed and selected by
// the time this runs.
void writeAccessWarning(std::ostream& out, const std::string& installDir, const assistant::Slot& slot) {
  if (auto st = assistant::CheckSessionAccess(installDir, slot); !st) {
    out << "Warning: " << st.error().message() << "\n";
  }
}

}  // namespace cmd
