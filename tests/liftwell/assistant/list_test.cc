// vexla-assistant list and list-available: the aligned tables line by line.
#include <unistd.h>

#include <fmt/format.h>

#include "liftwell/internal/assistant/layout.h"
#include "liftwell/internal/assistant/selections.h"
#include "tests/liftwell/assistant/fixture.h"

namespace assistant_cmd_test {
namespace {

// One table row as the aligner lays it out: each cell padded to its column width, no trailing spaces.
std::string Row(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    // Columns past the end of widths, here the last one, are not padded. A cell must not be longer
    // than its width, as the unsigned subtraction would wrap. With width 10, "p7" gets 8 spaces.
    if (i < widths.size()) line += std::string(widths[i] - cells[i].size(), ' ');
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

using ListTest = AssistantCommandTest;

TEST_F(ListTest, AnEmptyStoreShowsTheHeaderAndTheBundledRowOnly) {
  auto r = Run({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The bundled row has an empty status, and the padding that would precede it is cut, so the line
  // ends right after "p7".
  EXPECT_EQ(r.out,
            "NAME     VERSION  PROTOCOL  STATUS\n"
            "bundled  1.3.0    p7\n");
}

TEST_F(ListTest, EverySlotWithItsStatusThenTheIgnoredSelections) {
  AddSlot("1.3.0", "1.3.0", "p7");
  AddSlot("1.4.1", "1.4.1", "p7");
  AddSlot("2.0.0", "2.0.0", "p8");
  ASSERT_EQ(::mkdir(Slot("broken").c_str(), 0755), 0);
  // Besides the empty directory and the link, a plain file under "versions" must also get a row
  // with a reason.
  assistant::testing::WriteFile(Slot("file"), "x");
  ASSERT_EQ(::symlink(Slot("1.4.1").c_str(), Slot("link").c_str()), 0);
  // The keys are out of order on purpose of the check: the notes below must come as p6, p8, p9.
  // The p9 entry names a slot that exists but belongs to p8, so it is ignored just like the name
  // without a slot.
  WriteSelections(R"({"selected":{"p7":"1.4.1","p8":"gone","p9":"2.0.0","p6":"../x"}})");
  auto why = [&](const std::string& name) { return "not valid: " + assistant::VerifySlot(Slot(name)).error().message(); };

  auto r = Run({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Each width is the longest cell of the column plus two spaces: "bundled" and "VERSION" give 7 +
  // 2 = 9, "PROTOCOL" gives 8 + 2 = 10.
  const std::vector<size_t> w = {9, 9, 10};
  EXPECT_EQ(r.out, Row({"NAME", "VERSION", "PROTOCOL", "STATUS"}, w) + Row({"bundled", "1.3.0", "p7", ""}, w) +
                       Row({"1.3.0", "1.3.0", "p7", ""}, w) + Row({"1.4.1", "1.4.1", "p7", "selected"}, w) +
                       Row({"2.0.0", "2.0.0", "p8", ""}, w) + Row({"broken", "-", "-", why("broken")}, w) +
                       Row({"file", "-", "-", why("file")}, w) + Row({"link", "-", "-", why("link")}, w) +
                       "Note: selected.json selects \"../x\" for protocol p6, but that is not a valid slot for it; "
                       "sessions for protocol p6 ignore it and use the copy bundled with Forgewell, unless a user's "
                       "own copy is as new or newer.\n"
                       "Note: selected.json selects \"gone\" for protocol p8, but that is not a valid slot for it; "
                       "sessions for protocol p8 ignore it and use the copy bundled with Forgewell, unless a user's "
                       "own copy is as new or newer.\n"
                       "Note: selected.json selects \"2.0.0\" for protocol p9, but that is not a valid slot for it; "
                       "sessions for protocol p9 ignore it and use the copy bundled with Forgewell, unless a user's "
                       "own copy is as new or newer.\n");
}

// Selections of very many protocols that name no valid slot: the first ten get their note, the rest
// are counted in one more.
TEST_F(ListTest, ManyIgnoredSelectionsShowTheFirstFewAndACount) {
  auto note = [](int i) {
    // Zero padding makes the order by text the same as the order by number, so the first ten notes
    // are those for q000 to q009.
    const std::string p = fmt::format("q{:03}", i);
    return "Note: selected.json selects \"gone\" for protocol " + p + ", but that is not a valid slot for it; " +
           "sessions for protocol " + p + " ignore it and use the copy bundled with Forgewell, unless a user's own " +
           "copy is as new or newer.\n";
  };
  // The counts sit around the limit of ten: 10 needs no extra line, 11 leaves 1 to count, and 500
  // leaves 490.
  struct Case {
    int stale;
    std::string rest;  // the last line, after the first ten notes
  } cases[] = {
      {10, ""},
      {11, "Note: selected.json has 1 more selection(s) that are not valid slots for their protocols; sessions for "
           "those protocols ignore them and use the copy bundled with Forgewell, unless a user's own copy is as new "
           "or newer.\n"},
      {500, "Note: selected.json has 490 more selection(s) that are not valid slots for their protocols; sessions "
            "for those protocols ignore them and use the copy bundled with Forgewell, unless a user's own copy is as "
            "new or newer.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stale);
    std::string json = R"({"selected":{)";
    // The first placeholder puts a comma before each pair but the first: i = 0 gives "q000":"gone"
    // and i = 1 gives the same with a leading comma and q001.
    for (int i = 0; i < c.stale; ++i) json += fmt::format(R"({}"q{:03}":"gone")", i ? "," : "", i);
    WriteSelections(json + "}}");
    auto r = Run({"list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string notes;
    for (int i = 0; i < 10; ++i) notes += note(i);
    EXPECT_EQ(r.out,
              "NAME     VERSION  PROTOCOL  STATUS\n"
              "bundled  1.3.0    p7\n" +
                  notes + c.rest);
  }
}

TEST_F(ListTest, AnUnreadableStoreIsShownNotHidden) {
  WriteSelections("{not json");
  ASSERT_EQ(::unlink((installDir + "/protocol.json").c_str()), 0);
  auto r = Run({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto sel = assistant::ReadSelections(installDir);
  auto id = assistant::ReadIdentity(installDir);
  // Both reads must have failed before their error() is used in the expected text.
  ASSERT_FALSE(sel.has_value());
  ASSERT_FALSE(id.has_value());
  // The warning about the selections stands above the table, while the problem with the bundled
  // copy appears in its own row, with "-" for the version and protocol that cannot be read.
  EXPECT_EQ(r.out, "Warning: " + sel.error().message() +
                       "; sessions ignore it, so no version is marked selected.\n"
                       "NAME     VERSION  PROTOCOL  STATUS\n"
                       "bundled  -        -         runs only as a last resort: " +
                       id.error().message() + "\n");

  // Removing the main file as well moves the bundled row from "last resort" to "not valid", so
  // missing files take precedence over the unreadable identity.
  ASSERT_EQ(::unlink((installDir + "/dist/server/main.js").c_str()), 0);
  auto incomplete = Run({"list"});
  EXPECT_NE(incomplete.out.find("bundled  -        -         not valid: " +
                                assistant::VerifyFiles(installDir).error().message() + "\n"),
            std::string::npos)
      << incomplete.out;
}

class ListAvailableTest : public AssistantCommandTest {
 protected:
  // The p7 list is raw JSON, so that tests can add entries which Publish would not produce. The p8
  // list always holds 2.0.0, which must not appear in a table for p7.
  void History(const std::string& p7) {
    Serve("/vexla-ai/release-history.json", R"({"versions":{"p7":)" + p7 + R"(,"p8":[)" +
                                                Publish("2.0.0", "p8").entryJSON + "]}}");
  }
};

TEST_F(ListAvailableTest, MarksBundledInstalledAndSelectedInOrder) {
  // The last entry, 1.2.0, has an http URL and a digest of two characters; it is expected to be
  // missing from the table without any message.
  History("[" + Publish("1.5.0", "p7", "2026-11-02T10:00:00Z").entryJSON + "," +
          Publish("1.4.1", "p7", "2026-10-01").entryJSON + "," + Publish("1.3.0", "p7", "2026-09-01").entryJSON +
          R"(,{"version":"1.2.0","url":"http://insecure.example/p.zip","sha256":"00"}])");
  AddSlot("1.3.0", "1.3.0", "p7");
  // Two slots hold version 1.3.0 and the selection names the second. The table has one row per
  // published version, so both count towards the single 1.3.0 row.
  AddSlot("1.3.0-2", "1.3.0", "p7");
  AddSlot("1.4.1", "1.4.1", "p7");
  AddSlot("1.5.0", "1.5.0", "p8");  // another protocol's slot does not count as installed
  WriteSelections(R"({"selected":{"p7":"1.3.0-2"}})");
  auto r = Run({"list-available"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The widths come from "VERSION" (7 + 2 = 9) and the 20 characters of the full timestamp (20 + 2
  // = 22).
  const std::vector<size_t> w = {9, 22};
  EXPECT_EQ(r.out, "Published Vexla Assistant versions for protocol p7:\n" +
                       Row({"VERSION", "PROMOTED", "STATUS"}, w) + Row({"1.5.0", "2026-11-02T10:00:00Z", ""}, w) +
                       Row({"1.4.1", "2026-10-01", "installed"}, w) +
                       Row({"1.3.0", "2026-09-01", "bundled, installed, selected"}, w));

  // A malformed selections file: the warning first, then nothing is marked selected.
  WriteSelections("[]");
  // The installed and bundled marks do not depend on selected.json, so the 1.3.0 row loses only
  // "selected" and the command still succeeds.
  auto warned = Run({"list-available"});
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_EQ(warned.out.rfind("Warning: ", 0), 0u) << warned.out;
  EXPECT_NE(warned.out.find("; sessions ignore it, so no version is marked selected.\n"
                            "Published Vexla Assistant versions for protocol p7:\n"),
            std::string::npos);
  EXPECT_NE(warned.out.find(Row({"1.3.0", "2026-09-01", "bundled, installed"}, w)), std::string::npos)
      << warned.out;
}

TEST_F(ListAvailableTest, NothingValidPublishedAndFailures) {
  // Each entry has one flaw: the first a valid digest but an http URL, the second an https URL but
  // a digest that is too short. Either is enough to drop it, and a list with nothing left is not
  // an error.
  History(R"([{"version":"1.5.0","url":"http://x/p.zip","sha256":")" + std::string(64, 'a') +
          R"("},{"version":"1.4.0","url":"https://x/p.zip","sha256":"bad"}])");
  auto r = Run({"list-available"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No published Vexla Assistant versions for protocol p7.\n");

  cdn->Set("/vexla-ai/release-history.json", {.status = 500});
  auto down = Run({"list-available"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.err, "Error: request for " + cdn->Url() + "/vexla-ai/release-history.json failed: HTTP 500\n");

  // Without package.json the bundled identity cannot be read, so the command does not know which
  // protocol to list.
  ASSERT_EQ(::unlink((installDir + "/package.json").c_str()), 0);
  auto noBundled = Run({"list-available"});
  EXPECT_EQ(noBundled.exit_code, 1);
  EXPECT_EQ(noBundled.err.rfind("Error: cannot determine the Vexla Assistant protocol this Forgewell runs from its "
                                "bundled copy: ",
                                0),
            0u);
  // The two hits come from the two runs above, the successful one and the one answered with HTTP
  // 500; the last run added none.
  EXPECT_EQ(cdn->Hits("/vexla-ai/release-history.json"), 2) << "the bundled identity is read before fetching";
}

}  // namespace
}  // namespace assistant_cmd_test
