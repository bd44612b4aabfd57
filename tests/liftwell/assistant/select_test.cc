// vexla-assistant select: a slot, --bundled, refusals.
#include <unistd.h>

#include "liftwell/internal/assistant/layout.h"
#include "tests/liftwell/assistant/fixture.h"

namespace assistant_cmd_test {
namespace {

using SelectTest = AssistantCommandTest;

// The runs share one store, so their writes add up in order: "1.2.0" replaces "1.4.1-2" as the p7
// entry, and "2.0.0" adds a p8 entry beside it. The bundled copy is 1.3.0 on p7, hence no note for
// 1.4.1, a "newer and runs instead" note for 1.2.0 and a protocol note for 2.0.0.
TEST_F(SelectTest, SelectsASlotForItsOwnProtocolWithNotes) {
  // Slot name and version differ here, so the expected "1.4.1 (1.4.1-2)" pins the order: version
  // first, slot in parentheses.
  AddSlot("1.4.1-2", "1.4.1", "p7");
  AddSlot("1.2.0", "1.2.0", "p7");
  AddSlot("2.0.0", "2.0.0", "p8");
  struct Case {
    std::string name;
    std::string out;
  } cases[] = {
      {"1.4.1-2", std::string("Selected Vexla Assistant 1.4.1 (1.4.1-2) for protocol p7.\n") + kRunsLine},
      {"1.2.0",
       "Selected Vexla Assistant 1.2.0 (1.2.0) for protocol p7.\n"
       "Note: the copy bundled with Forgewell (1.3.0) is newer and runs instead.\n"},
      {"2.0.0",
       "Selected Vexla Assistant 2.0.0 (2.0.0) for protocol p8.\n"
       "Note: this Forgewell runs protocol p7, so it will not use this version; a Forgewell release that runs "
       "protocol p8 will.\n"},
  };
  for (const auto& c : cases) {
    auto r = Run({"select", c.name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(Selections(), R"({"selected":{"p7":"1.2.0","p8":"2.0.0"}})");
}

TEST_F(SelectTest, BundledTwiceRemovesThenHasNothingToChange) {
  AddSlot("1.4.1", "1.4.1", "p7");
  // No slot "x" is added: the p8 entry checks that dropping p7's selection leaves another
  // protocol's entry alone, even one naming a slot that does not exist.
  WriteSelections(R"({"selected":{"p7":"1.4.1","p8":"x"}})");
  auto first = Run({"select", "--bundled"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out,
            "Removed the selection for protocol p7. New Kelvane Pro sessions use the copy bundled with Forgewell "
            "(1.3.0), except where users can install their own copy and theirs is as new or newer; running "
            "sessions keep their current version until they restart.\n");
  EXPECT_EQ(Selections(), R"({"selected":{"p8":"x"}})");
  auto second = Run({"select", "--bundled"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // With no p7 entry left, a repeat still exits 0, so a script may run the command twice.
  EXPECT_EQ(second.out, "No version is selected for protocol p7; nothing to change.\n");
}

TEST_F(SelectTest, RefusalsComeBeforeTheStoreIsLookedAt) {
  // A store path through a regular file: any look at it would fail differently.
  assistant::testing::WriteFile(scratch / "plain", "x");
  installDir = scratch / "plain/store";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"select"}, "Error: select takes exactly one slot name, or --bundled; see \"list\"\n"},
      {{"select", "a", "b"}, "Error: select takes exactly one slot name, or --bundled; see \"list\"\n"},
      {{"select", "--bundled", "1.4.1"}, "Error: --bundled cannot be used with a slot name\n"},
      {{"select", "../x"}, "Error: cannot select \"../x\": not a slot name; see \"list\"\n"},
      {{"select", ".tmp-liftwell-1"}, "Error: cannot select \".tmp-liftwell-1\": not a slot name; see \"list\"\n"},
      {{"select", "1.4.1", "--force"}, "Error: The following argument was not expected: --force\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // The whole of standard error is compared, so a store error in place of the argument error, or
    // next to it, fails the case.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(SelectTest, InvalidSlotsAndAMissingBundledIdentity) {
  AddSlot("real", "1.4.1", "p7");
  // AddSlot may already have made this directory, so EEXIST counts as success; errno is read just
  // when mkdir fails.
  ASSERT_EQ(::mkdir((installDir + "/versions").c_str(), 0755) == 0 || errno == EEXIST, true);
  // The link leads to a slot that is itself selected further down, so the refusal comes from its
  // being a link, not from what it holds.
  ASSERT_EQ(::symlink((installDir + "/versions/real").c_str(), Slot("link").c_str()), 0);
  auto link = Run({"select", "link"});
  EXPECT_EQ(link.exit_code, 1);
  // Taking the reason from VerifySlot ties the command to that check without fixing the wording
  // here.
  auto why = assistant::VerifySlot(Slot("link"));
  ASSERT_FALSE(why.has_value());
  EXPECT_EQ(link.err, "Error: cannot select \"link\": " + why.error().message() + "\n");
  EXPECT_EQ(Selections(), "");

  // Without the bundled package.json the selection still works, without notes; --bundled cannot.
  ASSERT_EQ(::unlink((installDir + "/package.json").c_str()), 0);
  auto plain = Run({"select", "real"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "Selected Vexla Assistant 1.4.1 (real) for protocol p7.\n");
  auto bundled = Run({"select", "--bundled"});
  EXPECT_EQ(bundled.exit_code, 1);
  // rfind with position 0 tests the prefix alone; the cause that follows it is left open.
  EXPECT_EQ(bundled.err.rfind("Error: cannot determine the Vexla Assistant protocol this Forgewell runs from its "
                              "bundled copy: ",
                              0),
            0u)
      << bundled.err;
  EXPECT_EQ(Selections(), R"({"selected":{"p7":"real"}})");

  // A malformed selections file is reported and kept.
  WriteSelections("[1]");
  // "[1]" is valid JSON but an array, not the object with "selected" that the command writes.
  auto malformed = Run({"select", "real"});
  EXPECT_EQ(malformed.exit_code, 1);
  EXPECT_NE(malformed.err.find("; fix or delete it, then retry"), std::string::npos) << malformed.err;
  EXPECT_EQ(Selections(), "[1]");
}

}  // namespace
}  // namespace assistant_cmd_test
