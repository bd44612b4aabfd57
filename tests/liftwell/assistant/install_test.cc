// vexla-assistant (the install action): prompts, sources, adoption, notes, way-back lines, warnings,
// interruption and the store lock.
#include <csignal>
#include <sys/stat.h>
#include <thread>

#include "base/install_lock.h"
#include "liftwell/internal/downloader/checksum.h"
#include "tests/liftwell/assistant/fixture.h"
#include "tests/support/wait_for.h"

namespace assistant_cmd_test {
namespace {

using assistant::testing::Exists;

// The way-back line expected after an install when no slot was selected for the protocol before
// it. With an earlier selection the tests expect a line that names that slot instead.
constexpr const char* kBackToBundled =
    "To go back to the copy bundled with Forgewell, run: sudo kelvane-server upgrade vexla-assistant select "
    "--bundled\n";

// The helpers here only arrange what the package server offers; each test then runs the real
// command through Run and compares its output, the slots on disk, selected.json and the temporary
// directory.
class InstallTest : public AssistantCommandTest {
 protected:
  // Publishes a package and serves a manifest whose only entry is that package, under p7, the
  // protocol of the bundled copy. A later call with the same path replaces the offer, which the
  // way-back test uses to move from 1.5.0 to 1.2.0.
  void OfferInManifest(const std::string& version, const std::string& path = "/vexla-ai/manifest.json") {
    Serve(path, R"({"versions":{"p7":)" + Publish(version, "p7").entryJSON + "}}");
  }
  // Serves a release history with one list for p7 and one for p8, each in the order given. An
  // empty vector becomes an empty JSON array, so a protocol can be present with nothing published.
  void PublishHistory(const std::vector<Published>& p7, const std::vector<Published>& p8) {
    auto list = [](const std::vector<Published>& ps) {
      std::string s = "[";
      // The string starts as "[", so its size exceeds 1 only once an entry has been added; that
      // puts a comma before each entry but the first.
      for (const auto& p : ps) s += (s.size() > 1 ? "," : "") + p.entryJSON;
      return s + "]";
    };
    Serve("/vexla-ai/release-history.json", R"({"versions":{"p7":)" + list(p7) + R"(,"p8":)" + list(p8) + "}}");
  }
};

TEST_F(InstallTest, DefaultInstallAsksAndOnlyYInstalls) {
  const std::string prompt =
      "Vexla Assistant for protocol p7:\n"
      "  Bundled with Forgewell: 1.3.0\n"
      "  Selected:               none\n"
      "  Offered by Vexla:       1.5.0\n"
      "Install Vexla Assistant 1.5.0? [y/N]: ";
  // Case and surrounding blanks do not matter, so " Y " installs, but the answer must be the
  // single letter: "yes" cancels. The empty string is an input that ends without any answer, and
  // it cancels as well. Cancelling is not a failure, so each case expects exit code 0.
  struct Case {
    std::string answer;
    bool installs;
  } cases[] = {{"y\n", true}, {" Y \n", true}, {"yes\n", false}, {"", false}, {"n\n", false}};
  OfferInManifest("1.5.0");
  for (const auto& c : cases) {
    // Every case must start without slots and selections. If the 1.5.0 installed by the first "y"
    // stayed, the next prompt would show it as selected instead of "none", and the check that a
    // declined install leaves no slot would fail.
    SCOPED_TRACE("answer " + c.answer);
    ::system(("rm -rf '" + installDir + "/versions' '" + installDir + "/selected.json'").c_str());
    auto r = Run({}, c.answer);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.installs) {
      // The result follows the prompt on the same line because the answer comes from the supplied
      // input and nothing echoes its line break into the output.
      EXPECT_EQ(r.out, prompt + "Installed Vexla Assistant 1.5.0 to " + Slot("1.5.0") + " and selected it.\n" +
                           kRunsLine + kBackToBundled);
      EXPECT_EQ(Selections(), R"({"selected":{"p7":"1.5.0"}})");
      // The log line goes to standard error, so the text on standard output can still be compared
      // in full. It is searched for rather than compared, since other log lines may stand around
      // it.
      EXPECT_NE(r.err.find("INFO Vexla Assistant installed [component: vexla-assistant-upgrade, slot: 1.5.0, "
                           "adopted: false]\n"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.out, prompt + "Upgrade cancelled.\n");
      EXPECT_FALSE(Exists(Slot("1.5.0")));
      EXPECT_EQ(Selections(), "");
    }
    EXPECT_EQ(TempEntries(), std::vector<std::string>{}) << "the download is removed on every way out";
  }
}

// A declined install never takes the lock, so it sweeps nothing: a staging directory may be the work
// of a command that holds the lock meanwhile.
TEST_F(InstallTest, ADeclinedInstallLeavesAnotherCommandsStagingAlone) {
  OfferInManifest("1.5.0");
  // The dot name marks this as a staging directory, the kind of entry that the next command
  // holding the lock removes. Its survival therefore shows that no sweep took place.
  const std::string staging = installDir + "/versions/.tmp-liftwell-42/package.json";
  assistant::testing::WriteFile(staging, "another command's work in progress");
  // The test holds the lock itself until it returns. A command that tried to take it would end
  // with the "another liftwell command" error and exit code 1, so the exit code 0 below shows that
  // the declined run never tried.
  auto held = base::LockInstallDir(installDir);
  ASSERT_TRUE(held);
  auto r = Run({}, "n\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Upgrade cancelled.\n")) << r.out;
  EXPECT_TRUE(Exists(staging));
}

// The download's own failures already begin with "download failed": the error line says it once.
TEST_F(InstallTest, AFailedDownloadSaysDownloadFailedOnce) {
  // The Published value is kept here, instead of going through OfferInManifest, because its URL is
  // needed twice: to break the package's response and to build the expected message.
  const Published p = Publish("1.5.0", "p7");
  Serve("/vexla-ai/manifest.json", R"({"versions":{"p7":)" + p.entryJSON + "}}");
  // Cutting the server's base URL off the package URL leaves the path under which the server knows
  // it. This has to come after Publish, which sets up the working response that the 500 replaces.
  cdn->Set(p.url.substr(cdn->Url().size()), {.status = 500});
  auto r = Run({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: download failed: HTTP 500 from " + p.url + "\n");
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
}

TEST_F(InstallTest, TestManifestAndYesSkipThePrompt) {
  OfferInManifest("1.5.0");
  // The two manifests offer different versions, so the installed version alone tells which one was
  // read; the hit counts below confirm that the ordinary manifest was not even requested.
  OfferInManifest("1.6.0-rc.1", "/vexla-ai/manifest-test.json");
  auto r = Run({"--test-manifest", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("[y/N]"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the output begins with this text. Later checks in the file use the same form.
  EXPECT_EQ(r.out.rfind("Installed Vexla Assistant 1.6.0-rc.1 to " + Slot("1.6.0-rc.1") + " and selected it.\n", 0),
            0u)
      << r.out;
  EXPECT_EQ(cdn->Hits("/vexla-ai/manifest.json"), 0);
  EXPECT_EQ(cdn->Hits("/vexla-ai/manifest-test.json"), 1);
}

TEST_F(InstallTest, VersionFromTheHistoryUnderTheBundledOrAnotherProtocol) {
  // Version 2.0.0 exists only under p8 while the bundled copy speaks p7, so finding it requires a
  // search beyond the bundled protocol.
  PublishHistory({Publish("1.5.0", "p7"), Publish("1.4.1", "p7")}, {Publish("2.0.0", "p8")});

  auto same = Run({"--version", "1.4.1"});  // no prompt, no --yes needed
  EXPECT_EQ(same.exit_code, 0) << same.err;
  // Comparing the whole output also proves that no prompt was printed: naming a version counts as
  // the decision to install it.
  EXPECT_EQ(same.out, "Installed Vexla Assistant 1.4.1 to " + Slot("1.4.1") + " and selected it.\n" + kRunsLine +
                          kBackToBundled);

  auto other = Run({"--version", "2.0.0"});
  EXPECT_EQ(other.exit_code, 0) << other.err;
  // A version for another protocol gets a note in place of both the line about what runs and the
  // way-back line, since this Forgewell goes on using its p7 selection.
  EXPECT_EQ(other.out, "Installed Vexla Assistant 2.0.0 to " + Slot("2.0.0") +
                           " and selected it.\n"
                           "Note: this Forgewell runs protocol p7, so it will not use this version; a Forgewell "
                           "release that runs protocol p8 will.\n");
  // Each protocol has its own selection: installing the p8 version adds an entry and leaves the p7
  // choice of 1.4.1 as it was.
  EXPECT_EQ(Selections(), R"({"selected":{"p7":"1.4.1","p8":"2.0.0"}})");

  auto missing = Run({"--version", "9.9.9"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Error: version 9.9.9 is not in the release history"), std::string::npos)
      << missing.err;
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
}

TEST_F(InstallTest, LocalFileWithAndWithoutDigest) {
  std::string pkg = scratch / "assistant-kelvane-1.5.0.zip";
  assistant::testing::WriteZip(pkg, assistant::testing::PackageEntries("1.5.0", "p7"));
  std::string digest = downloader::FileSHA256(pkg).value();

  // The digest has the right length but differs from the file's. The check comes before anything
  // is unpacked, so the error names both digests and no slot appears.
  auto wrong = Run({"--file", pkg, "--sha256", std::string(64, '0')});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.err, "Error: file validation failed: checksum mismatch: expected " + std::string(64, '0') +
                           ", got " + digest + "\n");
  EXPECT_FALSE(Exists(installDir + "/versions/1.5.0"));

  std::string upper = digest;
  // A digest in capital letters must be accepted as equal. The cast to unsigned char is needed
  // because std::toupper is undefined for negative values, which a plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto checked = Run({"-f", pkg, "--sha256", upper});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out.rfind("Installed Vexla Assistant 1.5.0 to " + Slot("1.5.0") + " and selected it.\n", 0), 0u);

  // Without --sha256 nothing is checked and nothing is asked; the package's own identity decides.
  std::string other = scratch / "other.zip";
  assistant::testing::WriteZip(other, assistant::testing::PackageEntries("1.6.0", "p7"));
  auto plain = Run({"--file", other});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // The way back leads to 1.5.0 because the checked install above selected it, so these steps
  // depend on their order.
  EXPECT_EQ(plain.out, "Installed Vexla Assistant 1.6.0 to " + Slot("1.6.0") + " and selected it.\n" + kRunsLine +
                           "To go back to 1.5.0, run: sudo kelvane-server upgrade vexla-assistant select 1.5.0\n");
  EXPECT_TRUE(Exists(pkg)) << "a local package is never removed";
  // None of the runs so far contacted the server: a local file needs neither the manifest nor the
  // history.
  EXPECT_TRUE(cdn->Requests().empty());

  // A named pipe is refused at once, with or without a digest to check, instead of waiting for a writer.
  std::string fifo = scratch / "pipe.zip";
  // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does
  // here, so a command that simply opened the path would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto piped = Run({"--file", fifo});
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.err, "Error: installation failed: extraction failed: " + fifo + " is not a readable zip archive: open " + fifo +
                           ": not a regular file\n");
  // With a digest the checksum step is the first to open the file, so the refusal is reported as a
  // failed validation; without one the extraction meets the pipe first. The digest value plays no
  // part, as the pipe is never read.
  auto pipedChecked = Run({"--file", fifo, "--sha256", digest});
  EXPECT_EQ(pipedChecked.exit_code, 1);
  EXPECT_EQ(pipedChecked.err,
            "Error: file validation failed: failed to open file for checksum: open " + fifo + ": not a regular file\n");
}

TEST_F(InstallTest, AnIdenticalSlotIsAdoptedUnlessForced) {
  std::string pkg = scratch / "p.zip";
  assistant::testing::WriteZip(pkg, assistant::testing::PackageEntries("1.4.1", "p7"));
  // This first install creates the slot that the next two runs meet, so the test stops here if it
  // fails.
  ASSERT_EQ(Run({"--file", pkg}).exit_code, 0);

  // The same package meets a slot with the same content, so no second copy is made: the existing
  // slot is selected and the log says "adopted: true".
  auto again = Run({"--file", pkg});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "Vexla Assistant 1.4.1 is already installed at " + Slot("1.4.1") + "; selected it.\n" +
                           kRunsLine);  // same slot as before: no way-back line
  EXPECT_NE(again.err.find("slot: 1.4.1, adopted: true]"), std::string::npos) << again.err;

  auto forced = Run({"--file", pkg, "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  // --force makes a fresh copy but does not overwrite the existing slot. The name 1.4.1 is taken,
  // so the new slot becomes 1.4.1-2, and the way back names the first slot although both hold
  // version 1.4.1.
  EXPECT_EQ(forced.out, "Installed Vexla Assistant 1.4.1 to " + Slot("1.4.1-2") + " and selected it.\n" +
                            kRunsLine +
                            "To go back to 1.4.1, run: sudo kelvane-server upgrade vexla-assistant select 1.4.1\n");
  EXPECT_NE(forced.err.find("slot: 1.4.1-2, adopted: false]"), std::string::npos) << forced.err;
  EXPECT_EQ(Selections(), R"({"selected":{"p7":"1.4.1-2"}})");
}

TEST_F(InstallTest, WayBackAndNotesFollowTheEarlierSelection) {
  // Selected 1.4.1 (newer than bundled) and the manifest offers 1.5.0: back to 1.4.1.
  AddSlot("1.4.1", "1.4.1", "p7");
  // The slot is placed and selected by hand, so the first install finds an earlier selection and
  // must offer a return to it rather than to the bundled copy.
  WriteSelections(R"({"selected":{"p7":"1.4.1"}})");
  OfferInManifest("1.5.0");
  auto r = Run({}, "y\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  Selected:               1.4.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("To go back to 1.4.1, run: sudo kelvane-server upgrade vexla-assistant select 1.4.1\n"),
            std::string::npos)
      << r.out;

  // An older offer than both the selected slot and the bundled copy: two notes at the prompt, then the
  // bundled-is-newer note and no way-back line.
  OfferInManifest("1.2.0");
  auto older = Run({}, "y\n");
  EXPECT_EQ(older.exit_code, 0) << older.err;
  // Before this run 1.5.0 was selected and 1.3.0 is bundled. The offered 1.2.0 is older than both,
  // which gives one note for each at the prompt. After the install the bundled note is repeated
  // instead of the line about what runs, and the output ends with the way back to 1.5.0, the slot
  // this run replaced.
  EXPECT_EQ(older.out,
            "Vexla Assistant for protocol p7:\n"
            "  Bundled with Forgewell: 1.3.0\n"
            "  Selected:               1.5.0\n"
            "  Offered by Vexla:       1.2.0\n"
            "Note: 1.2.0 is older than the installed 1.5.0; installing it selects 1.2.0 instead.\n"
            "Note: the copy bundled with Forgewell (1.3.0) is newer and runs instead.\n"
            "Install Vexla Assistant 1.2.0? [y/N]: Installed Vexla Assistant 1.2.0 to " +
                Slot("1.2.0") +
                " and selected it.\n"
                "Note: the copy bundled with Forgewell (1.3.0) is newer and runs instead.\n"
                "To go back to 1.5.0, run: sudo kelvane-server upgrade vexla-assistant select 1.5.0\n");
}

TEST_F(InstallTest, SlotNamesThatNeedQuotingAreQuotedInTheWayBack) {
  // The slot's name differs from its version and holds both a quote and a space, so it cannot be
  // pasted into a shell as it stands.
  AddSlot("O'Brien copy", "1.4.1", "p7");
  WriteSelections(R"({"selected":{"p7":"O'Brien copy"}})");
  std::string pkg = scratch / "p.zip";
  assistant::testing::WriteZip(pkg, assistant::testing::PackageEntries("1.5.0", "p7"));
  auto r = Run({"--file", pkg});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The sentence names the version, while the command names the slot. A single quote cannot stand
  // inside single quotes, so the shell form closes them, adds an escaped quote and opens them
  // again.
  EXPECT_NE(r.out.find("To go back to 1.4.1, run: sudo kelvane-server upgrade vexla-assistant select "
                       "'O'\\''Brien copy'\n"),
            std::string::npos)
      << r.out;
}

TEST_F(InstallTest, WarnsWhenSessionsCannotReadTheStore) {
  // Mode 0750 gives users outside the owner and group no access at all. The install still
  // succeeds, since this is only a warning on standard output.
  ASSERT_EQ(::chmod(installDir.c_str(), 0750), 0);
  std::string pkg = scratch / "p.zip";
  assistant::testing::WriteZip(pkg, assistant::testing::PackageEntries("1.5.0", "p7"));
  auto r = Run({"--file", pkg});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Warning: " + installDir +
                       " has mode 750, so sessions running as other users may not be able to read it; run chmod "
                       "755 on it\n"),
            std::string::npos)
      << r.out;
}

TEST_F(InstallTest, ArgumentsAndFlagsAreCheckedBeforeTheStore) {
  // The store is not even there: each refusal must come first.
  installDir = scratch / "missing/store";
  // Each case breaks a single rule and expects the whole of standard error, so a refusal that came
  // later, with a message about the missing store, would not match.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"1.4.1"}, "Error: unexpected argument \"1.4.1\"; to install a specific version, use --version\n"},
      {{"--sha256", "ab"}, "Error: --sha256 requires --file\n"},
      {{"--version", "1.4.1", "--file", "x.zip"}, "Error: --version cannot be used with --file\n"},
      {{"--test-manifest", "--version", "1.4.1"},
       "Error: --test-manifest applies only when installing the current version\n"},
      {{"--test-manifest", "-f", "x.zip"},
       "Error: --test-manifest applies only when installing the current version\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // These flags are valid, so the command gets as far as the bundled copy and fails there. Only
  // the start of the message is fixed, because the rest is the underlying reason.
  auto r = Run({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: cannot determine the Vexla Assistant protocol this Forgewell runs from its bundled "
                        "copy: ",
                        0),
            0u)
      << r.err;
  // The protocol decides which manifest entry applies, so it must be known before anything is
  // fetched; without it no request is sent.
  EXPECT_TRUE(cdn->Requests().empty());
}

TEST_F(InstallTest, DownloadAndPackageFailures) {
  // A digest that does not match the package: the download is refused and removed.
  Published p = Publish("1.5.0", "p7");
  // The manifest is written by hand here, because the entry from Publish would carry the right
  // digest. It pairs the real package URL with a digest that does not belong to it.
  std::string bad = std::string(64, 'a');
  Serve("/vexla-ai/manifest.json", R"({"versions":{"p7":{"version":"1.5.0","url":")" + p.url +
                                       R"(","sha256":")" + bad + R"("}}})");
  auto r = Run({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: download failed: checksum mismatch: expected " + bad + ", got " + p.sha256 + "\n");
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});

  // The package declares another version than the manifest offers.
  Published wrong = Publish("1.4.0", "p7");
  // The digest is correct this time, so the download passes and the failure comes from the install
  // step: the package says 1.4.0 where the manifest promised 1.5.0. Hence "installation failed"
  // and not "download failed".
  Serve("/vexla-ai/manifest.json", R"({"versions":{"p7":{"version":"1.5.0","url":")" + wrong.url +
                                       R"(","sha256":")" + wrong.sha256 + R"("}}})");
  auto mismatch = Run({"--yes"});
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.err.rfind("Error: installation failed: ", 0), 0u) << mismatch.err;
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
  EXPECT_EQ(Selections(), "");

  // A manifest that cannot be fetched is reported as a failed request, without the "download
  // failed" prefix, which belongs to the package itself.
  cdn->Set("/vexla-ai/manifest.json", {.status = 404});
  auto gone = Run({"--yes"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err, "Error: request for " + cdn->Url() + "/vexla-ai/manifest.json failed: HTTP 404\n");
}

TEST_F(InstallTest, AnInterruptedDownloadLeavesNothingAndEndsByTheSignal) {
  // SIGHUP: the terminal or SSH session went away; SIGQUIT: Ctrl-\.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    // The server announces a body of 1 MiB (1 << 20 bytes) and then sends none of it, so the
    // download stays open until the signal arrives. The digest in the manifest is never compared.
    cdn->Set("/pkgs/slow.zip", {.generated_size = 1 << 20, .silence_after_headers = true});
    Serve("/vexla-ai/manifest.json", R"({"versions":{"p7":{"version":"1.5.0","url":")" + cdn->Url() +
                                         R"(/pkgs/slow.zip","sha256":")" + std::string(64, 'a') + R"("}}})");
    testsupport::Interactive run(Argv({"--yes"}), Env());
    // Wait until the download file exists, so the signal lands while the body is awaited.
    testsupport::WaitFor([&] { return !TempEntries().empty(); });
    // If the wait ended without a download file, the test stops here, since a signal sent now
    // would not hit a running download.
    ASSERT_EQ(TempEntries().size(), 1u);
    run.Signal(sig);
    auto r = run.Finish();
    // The run must be ended by the signal itself rather than by an exit code, so that the calling
    // shell can tell an interruption from a failure. The clean-up has to happen before that.
    EXPECT_EQ(r.signal, sig) << r.out << r.err;
    EXPECT_EQ(TempEntries(), std::vector<std::string>{});
    EXPECT_FALSE(Exists(installDir + "/versions/1.5.0"));
  }
}

// `liftwell vexla-assistant --yes | head -c0`, and the same with nobody reading standard error: the
// first line nobody reads comes after the install; the run ends by SIGPIPE with its download removed
// and the installed slot complete and selected.
TEST_F(InstallTest, AClosedOutputEndsBySigpipeWithTheDownloadRemoved) {
  OfferInManifest("1.5.0");
  // Stream 1 is standard output, where the "Installed" line would go; stream 2 is standard error,
  // which gets the INFO line of a finished install.
  for (int stream : {1, 2}) {
    // The store is emptied for each stream. Otherwise the second pass would find the slot and
    // selection of the first, and the last two checks would hold whatever it did.
    SCOPED_TRACE(stream);
    ::system(("rm -rf '" + installDir + "/versions' '" + installDir + "/selected.json'").c_str());
    auto r = testing_support::RunWithoutReader(Argv({"--yes"}), stream, Env());
    EXPECT_EQ(r.signal, SIGPIPE) << r.out << r.err;
    EXPECT_EQ(TempEntries(), std::vector<std::string>{});
    EXPECT_TRUE(Exists(Slot("1.5.0") + "/package.json"));
    EXPECT_EQ(Selections(), R"({"selected":{"p7":"1.5.0"}})");
  }
}

TEST_F(InstallTest, ASignalAtThePromptEndsTheRunBeforeAnyDownload) {
  OfferInManifest("1.5.0");
  testsupport::Interactive run(Argv({}), Env());
  // Waiting for the prompt makes sure that the signal arrives while the command waits for an
  // answer and not while it is still starting.
  ASSERT_TRUE(run.WaitForOutput("Install Vexla Assistant 1.5.0? [y/N]: "));
  run.Signal(SIGINT);
  // The input stays open: the run must end by the signal, not by the end of its input.
  EXPECT_TRUE(run.WaitForEnd());
  auto r = run.Finish();
  EXPECT_EQ(r.signal, SIGINT) << r.out << r.err;
  // The package has no hits because it is fetched only after a "y"; the manifest must have been
  // read already, since the prompt names the version it offers.
  EXPECT_EQ(cdn->Hits("/pkgs/assistant-p7-1.5.0.zip"), 0);
  EXPECT_FALSE(Exists(installDir + "/versions/1.5.0"));
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
}

TEST_F(InstallTest, ASecondCommandChangingTheStoreIsRefused) {
  // The test process plays the other command: it holds the lock until the test returns, so each
  // run below meets a locked store.
  auto held = base::LockInstallDir(installDir);
  ASSERT_TRUE(held.has_value());
  std::string pkg = scratch / "p.zip";
  assistant::testing::WriteZip(pkg, assistant::testing::PackageEntries("1.5.0", "p7"));
  const std::string busy =
      "Error: another liftwell command is changing " + installDir + "; try again when it has finished\n";
  auto r = Run({"--file", pkg});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, busy);
  EXPECT_FALSE(Exists(installDir + "/versions/1.5.0"));
  // Read-only commands and dry runs do not need it.
  AddSlot("1.4.1", "1.4.1", "p7");
  EXPECT_EQ(Run({"list"}).exit_code, 0);
  EXPECT_EQ(Run({"cleanup", "--dry-run"}).exit_code, 0);
  // Both change the store and give the same error as the install. The --yes on cleanup answers its
  // question but does not get past the lock.
  EXPECT_EQ(Run({"select", "1.4.1"}).err, busy);
  EXPECT_EQ(Run({"cleanup", "--yes"}).err, busy);
}

}  // namespace
}  // namespace assistant_cmd_test
