// --json of vexla-assistant list, list-available and cleanup --dry-run: the facts of the text, read
// back as data.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "liftwell/internal/assistant/layout.h"
#include "liftwell/internal/assistant/selections.h"
#include "tests/liftwell/assistant/fixture.h"

namespace assistant_cmd_test {
namespace {

using nlohmann::json;

using JsonTest = AssistantCommandTest;

// A slot row as the document gives it.
json SlotRow(const std::string& name, const std::string& version, const std::string& protocol, bool selected) {
  // A valid slot has a null reason. nlohmann::json turns a braced list of pairs that each start
  // with a string into an object, so these rows compare with parsed ones regardless of key order.
  return {{"name", name}, {"version", version}, {"protocol", protocol}, {"valid", true},
          {"selected", selected}, {"reason", nullptr}};
}
// An entry that fails verification keeps its name but has null for version and protocol, and the
// reason says why. It is also never expected to be selected.
json InvalidRow(const std::string& name, const std::string& reason) {
  return {{"name", name}, {"version", nullptr}, {"protocol", nullptr}, {"valid", false},
          {"selected", false}, {"reason", reason}};
}

TEST_F(JsonTest, ListGivesEveryRowAndTheIgnoredSelections) {
  auto empty = Run({"list", "--json"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  // An empty store gives empty arrays rather than null or absent keys, so a reader can loop over
  // them without a special case. The parentheses around json{...} are needed because the
  // preprocessor would otherwise split the macro argument at the commas inside the braces.
  EXPECT_EQ(json::parse(empty.out),
            (json{{"bundled", {{"version", "1.3.0"}, {"protocol", "p7"}, {"valid", true}, {"lastResort", false},
                               {"reason", nullptr}}},
                  {"slots", json::array()},
                  {"ignoredSelections", json::array()},
                  {"selectionsError", nullptr}}));

  AddSlot("1.3.0", "1.3.0", "p7");
  AddSlot("1.4.1", "1.4.1", "p7");
  AddSlot("2.0.0", "2.0.0", "p8");
  // An empty directory lacks the files of a slot, and the link is refused although it points to
  // the valid 1.4.1. Both must still be listed, with their reasons, instead of being left out.
  ASSERT_EQ(::mkdir(Slot("broken").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(Slot("1.4.1").c_str(), Slot("link").c_str()), 0);
  // Only the p7 entry counts. The name for p8 has no slot, p9 names a slot that belongs to p8, and
  // p6 holds a path that leads out of the versions directory.
  WriteSelections(R"({"selected":{"p7":"1.4.1","p8":"gone","p9":"2.0.0","p6":"../x"}})");
  // The expected reason comes from VerifySlot itself, so the test checks that the command passes
  // it on and does not depend on its wording.
  auto why = [&](const std::string& name) { return assistant::VerifySlot(Slot(name)).error().message(); };
  auto r = Run({"list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["slots"], (json{SlotRow("1.3.0", "1.3.0", "p7", false), SlotRow("1.4.1", "1.4.1", "p7", true),
                                SlotRow("2.0.0", "2.0.0", "p8", false), InvalidRow("broken", why("broken")),
                                InvalidRow("link", why("link"))}));
  // Every note of the text, as data, in protocol order.
  EXPECT_EQ(doc["ignoredSelections"], (json{{{"protocol", "p6"}, {"slot", "../x"}},
                                            {{"protocol", "p8"}, {"slot", "gone"}},
                                            {{"protocol", "p9"}, {"slot", "2.0.0"}}}));
  EXPECT_EQ(doc["selectionsError"], nullptr);
}

TEST_F(JsonTest, ListOfAnUnreadableStore) {
  WriteSelections("{not json");
  // Without protocol.json the identity cannot be read, yet the files needed to run are there. That
  // is why the bundled copy below is still valid, but only as a last resort.
  ASSERT_EQ(::unlink((installDir + "/protocol.json").c_str()), 0);
  auto r = Run({"list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["selectionsError"], assistant::ReadSelections(installDir).error().message());
  EXPECT_EQ(doc["bundled"], (json{{"version", nullptr}, {"protocol", nullptr}, {"valid", true}, {"lastResort", true},
                                  {"reason", assistant::ReadIdentity(installDir).error().message()}}));

  // With the server's main file gone the copy cannot run at all: valid and lastResort both become
  // false, and the reason now comes from VerifyFiles instead of ReadIdentity. The command itself
  // still succeeds.
  ASSERT_EQ(::unlink((installDir + "/dist/server/main.js").c_str()), 0);
  auto incomplete = Run({"list", "--json"});
  ASSERT_EQ(incomplete.exit_code, 0) << incomplete.err;
  EXPECT_EQ(json::parse(incomplete.out)["bundled"],
            (json{{"version", nullptr}, {"protocol", nullptr}, {"valid", false}, {"lastResort", false},
                  {"reason", assistant::VerifyFiles(installDir).error().message()}}));

  // "versions" that cannot be listed: the error, and nothing on standard output.
  assistant::testing::WriteFile(installDir + "/versions", "not a directory");
  auto failed = Run({"list", "--json"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err.rfind("Error: ", 0), 0u) << failed.err;
}

TEST_F(JsonTest, ListAvailableMarksBundledInstalledAndSelected) {
  // The three entries cover the forms of promotedAt: a full timestamp and a bare date are passed
  // on unchanged, and an empty one becomes null.
  Serve("/vexla-ai/release-history.json",
        R"({"versions":{"p7":[)" + Publish("1.5.0", "p7", "2026-11-02T10:00:00Z").entryJSON + "," +
            Publish("1.4.1", "p7", "2026-10-01").entryJSON + "," + Publish("1.3.0", "p7", "").entryJSON + "]}}");
  // The slot name differs from its version. The 1.3.0 row must still be marked installed and
  // selected, so the match goes by the version in the slot and not by its name.
  AddSlot("1.3.0-2", "1.3.0", "p7");
  AddSlot("1.4.1", "1.4.1", "p7");
  WriteSelections(R"({"selected":{"p7":"1.3.0-2"}})");
  auto r = Run({"list-available", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out),
            (json{{"protocol", "p7"},
                  {"selectionsError", nullptr},
                  {"versions",
                   {{{"version", "1.5.0"}, {"promotedAt", "2026-11-02T10:00:00Z"}, {"bundled", false},
                     {"installed", false}, {"selected", false}},
                    {{"version", "1.4.1"}, {"promotedAt", "2026-10-01"}, {"bundled", false}, {"installed", true},
                     {"selected", false}},
                    {{"version", "1.3.0"}, {"promotedAt", nullptr}, {"bundled", true}, {"installed", true},
                     {"selected", true}}}}}));

  cdn->Set("/vexla-ai/release-history.json", {.status = 500});
  auto down = Run({"list-available", "--json"});
  EXPECT_EQ(down.exit_code, 1);
  // On failure standard output stays empty, so a program reading it never takes an error for a
  // document.
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(down.err, "Error: request for " + cdn->Url() + "/vexla-ai/release-history.json failed: HTTP 500\n");
}

TEST_F(JsonTest, ListAvailableWithNothingPublished) {
  Serve("/vexla-ai/release-history.json", R"({"versions":{"p7":[]}})");
  // This is valid JSON but not the expected object, so it counts as a selections error. The
  // command reports it as data and still succeeds with an empty list of versions.
  WriteSelections("[]");
  auto r = Run({"list-available", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["versions"], json::array());
  EXPECT_EQ(doc["selectionsError"], assistant::ReadSelections(installDir).error().message());
}

TEST_F(JsonTest, CleanupDryRun) {
  AddSlot("1.4.0", "1.4.0", "p7");
  AddSlot("1.4.1", "1.4.1", "p7");
  AddSlot("1.5.0", "1.5.0", "p7");
  WriteSelections(R"({"selected":{"p7":"1.5.0"}})");
  // The started process makes 1.4.0 a slot in use. With 1.5.0 selected, only 1.4.1 is left to
  // remove. Its 600 seconds are far longer than the two runs need.
  const pid_t user = testing_support::StartUser({"/bin/sleep", "600"}, Slot("1.4.0"));
  auto r = Run({"cleanup", "--dry-run", "--json"});
  auto kept = Run({"cleanup", "--dry-run", "--json", "--keep", "1.4.1"});
  // The process is stopped before the first ASSERT, because a failed ASSERT returns from the test
  // at once and would leave it running.
  testing_support::StopUser(user);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json inUse = {{{"slot", "1.4.0"}, {"pid", user}, {"command", "sleep"}}};
  EXPECT_EQ(json::parse(r.out), (json{{"remove", {"1.4.1"}}, {"inUse", inUse}}));
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  // Keeping 1.4.1 empties the removal list, while the slot in use is reported as before.
  EXPECT_EQ(json::parse(kept.out), (json{{"remove", json::array()}, {"inUse", inUse}}));

  // --yes does not stand in for --dry-run: the combination is refused before anything is removed.
  auto noDryRun = Run({"cleanup", "--json", "--yes"});
  EXPECT_EQ(noDryRun.exit_code, 1);
  EXPECT_EQ(noDryRun.out, "");
  EXPECT_EQ(noDryRun.err, "Error: --json requires --dry-run to be specified\n");
  auto unknownKeep = Run({"cleanup", "--dry-run", "--json", "--keep", "9.9.9"});
  EXPECT_EQ(unknownKeep.exit_code, 1);
  EXPECT_EQ(unknownKeep.out, "");
  // This comes after all the runs, so it covers the refused real cleanup as well as the dry ones.
  for (const char* slot : {"1.4.0", "1.4.1", "1.5.0"}) EXPECT_TRUE(assistant::testing::Exists(Slot(slot))) << slot;
}

// --json where a command does not take it is refused by name, wherever it stands.
TEST_F(JsonTest, CommandsWithoutJsonRefuseIt) {
  // The cases put the flag on the bare install, after a subcommand and before one. Even "list",
  // which accepts it after its own name, does not accept it in front.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json"}, {"select", "--bundled", "--json"}, {"--json", "list"}, {"--json", "cleanup", "--dry-run"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    EXPECT_EQ(r.err, "Error: The following argument was not expected: --json\n") << testing::PrintToString(args);
  }
  // The refused "select" must not have written a selections file either.
  EXPECT_EQ(Selections(), "");
}

}  // namespace
}  // namespace assistant_cmd_test
