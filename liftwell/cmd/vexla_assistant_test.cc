// The printed helpers of the assistant commands, on canned states. The commands themselves are tested
// end to end in tests/liftwell/assistant.
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "liftwell/cmd/vexla_assistant_internal.h"

namespace cmd {
namespace {

assistant::Slot S(std::string name, std::string version, std::string protocol = "p7") {
  assistant::Slot s;
  s.Version = std::move(version);
  s.Protocol = std::move(protocol);
  // Built before the next line moves name away; swapped round, the path could lose its last part.
  s.Path = "/store/versions/" + name;
  s.Name = std::move(name);
  return s;
}

// Text made of plain characters stays bare, and so does the empty string. A quote inside quoted
// text closes the quoting, adds an escaped quote and opens it again, which is how O'Brien becomes
// 'O'\''Brien'. Bytes outside ASCII are quoted as well.
TEST(ShellQuote, SafeTextStaysOtherTextIsSingleQuoted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1.4.1-2", "1.4.1-2"},       {"", ""},
      {"a_b+c@d%e,f", "a_b+c@d%e,f"}, {"my copy", "'my copy'"},
      {"O'Brien", "'O'\\''Brien'"}, {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"$(rm)", "'$(rm)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.want) << c.in;
}

TEST(DescribeAdminSlot, NoneVersionOrVersionWithName) {
  // The second member is a Slot with empty fields, which stands for no selection.
  assistantState st{{"1.3.0", "p7"}, {}};
  EXPECT_EQ(describeAdminSlot(st), "none");
  st.selected = S("1.4.1", "1.4.1");
  EXPECT_EQ(describeAdminSlot(st), "1.4.1");
  // The slot name differs from the version here, so it is added in brackets; above, where the two
  // are equal, the version is enough.
  st.selected = S("1.4.1-2", "1.4.1");
  EXPECT_EQ(describeAdminSlot(st), "1.4.1 (1.4.1-2)");
}

// The expected way back is whatever ran before the install. An earlier 1.2.0 is older than the
// bundled 1.3.0, so the bundled copy was running and the hint is --bundled, while "beta" cannot be
// ordered against 1.3.0 and is still named. No hint is expected if the install changes nothing for
// this protocol: the new version is older than the bundled one, the slot is the same, or it is for
// p8.
TEST(WriteWayBack, NamesTheEarlierSlotTheBundledCopyOrNothing) {
  const assistant::Identity bundled{"1.3.0", "p7"};
  struct Case {
    const char* what;
    assistant::Slot previous, installed;
    std::string want;
  } cases[] = {
      {"newer earlier selection", S("1.4.1", "1.4.1"), S("1.5.0", "1.5.0"),
       "To go back to 1.4.1, run: sudo kelvane-server upgrade vexla-assistant select 1.4.1\n"},
      {"quoted slot name", S("my copy", "1.4.1"), S("1.5.0", "1.5.0"),
       "To go back to 1.4.1, run: sudo kelvane-server upgrade vexla-assistant select 'my copy'\n"},
      {"no earlier selection", {}, S("1.5.0", "1.5.0"),
       "To go back to the copy bundled with Forgewell, run: sudo kelvane-server upgrade vexla-assistant select "
       "--bundled\n"},
      {"earlier selection older than bundled", S("1.2.0", "1.2.0"), S("1.5.0", "1.5.0"),
       "To go back to the copy bundled with Forgewell, run: sudo kelvane-server upgrade vexla-assistant select "
       "--bundled\n"},
      {"incomparable earlier selection", S("x", "beta"), S("1.5.0", "1.5.0"),
       "To go back to beta, run: sudo kelvane-server upgrade vexla-assistant select x\n"},
      {"installed older than bundled", {}, S("1.2.0", "1.2.0"), ""},
      {"same slot again", S("1.4.1", "1.4.1"), S("1.4.1", "1.4.1"), ""},
      {"other protocol", S("1.4.1", "1.4.1"), S("2.0.0", "2.0.0", "p8"), ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    writeWayBack(out, assistantState{bundled, c.previous}, c.installed);
    EXPECT_EQ(out.str(), c.want) << c.what;
  }
}

// Equal to the bundled version counts as running, and so does one that cannot be ordered against
// it, such as 1.5.0-beta.x. For a slot of p8 the protocol note stands alone, with nothing about
// which version is newer.
TEST(WriteSelectionNotes, ByProtocolAndVersion) {
  const assistant::Identity bundled{"1.3.0", "p7"};
  const std::string runs =
      "New Kelvane Pro sessions use it, except where users can install their own copy and theirs is as new or "
      "newer; running sessions keep their current version until they restart.\n";
  struct Case {
    assistant::Slot slot;
    std::string want;
  } cases[] = {
      {S("1.5.0", "1.5.0"), runs},
      {S("1.3.0", "1.3.0"), runs},
      {S("b", "1.5.0-beta.x"), runs},
      {S("1.2.0", "1.2.0"), "Note: the copy bundled with Forgewell (1.3.0) is newer and runs instead.\n"},
      {S("2.0.0", "2.0.0", "p8"),
       "Note: this Forgewell runs protocol p7, so it will not use this version; a Forgewell release that runs "
       "protocol p8 will.\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    writeSelectionNotes(out, bundled, c.slot);
    EXPECT_EQ(out.str(), c.want) << c.slot.Name;
  }
}

// The prompt reads its answer from a descriptor; a pipe carries the canned answer.
struct Answer {
  explicit Answer(const std::string& text) {
    EXPECT_EQ(::pipe(fds), 0);
    // The whole answer is written before anyone reads it, which works because it is far shorter
    // than a pipe can hold. Closing the write end afterwards lets the reader meet the end of the
    // input instead of waiting for more.
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
  }
  // Only the read end is left to close; the constructor has already closed the other.
  ~Answer() { ::close(fds[0]); }
  int fd() const { return fds[0]; }
  int fds[2];
};

TEST(ConfirmAssistantInstall, PrintsTheStateNotesAndPrompt) {
  assistantState st{{"1.3.0", "p7"}, S("1.4.1-2", "1.4.1")};
  std::ostringstream out;
  // Spaces around the letter and upper case must not matter.
  Answer yes(" Y \n");
  auto accepted = confirmAssistantInstall(yes.fd(), {}, out, "1.2.0", st);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(*accepted);
  // Version 1.2.0 is older than both the selected 1.4.1 and the bundled 1.3.0, so both notes are
  // expected, in that order. The prompt ends without a newline.
  EXPECT_EQ(out.str(),
            "Vexla Assistant for protocol p7:\n"
            "  Bundled with Forgewell: 1.3.0\n"
            "  Selected:               1.4.1 (1.4.1-2)\n"
            "  Offered by Vexla:       1.2.0\n"
            "Note: 1.2.0 is older than the installed 1.4.1; installing it selects 1.2.0 instead.\n"
            "Note: the copy bundled with Forgewell (1.3.0) is newer and runs instead.\n"
            "Install Vexla Assistant 1.2.0? [y/N]: ");

  std::ostringstream out2;
  // The full word does not count as consent. Declining is a normal result holding false, not an
  // error, hence the separate check for a value.
  Answer word("yes\n");
  auto declined = confirmAssistantInstall(word.fd(), {}, out2, "1.5.0-beta", st);
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(*declined);
  EXPECT_EQ(out2.str().find("Note:"), std::string::npos) << "an incomparable version prints no note";
}

TEST(TableWriter, TrimsTrailingSpacesAndPrintsNothingForNothing) {
  std::ostringstream out;
  tableWriter table = newTableWriter(out);
  // Flushing an unused table succeeds and prints nothing, and the same table then takes rows.
  ASSERT_TRUE(table.Flush().has_value());
  EXPECT_EQ(out.str(), "");
  table.Write("NAME\tVERSION\tSTATUS\n");
  table.Write("bundled\t1.3.0\t\n");
  table.Write("x\t-\tnot valid: y\n");
  ASSERT_TRUE(table.Flush().has_value());
  // The widest first cell, "bundled", has 7 characters, and 2 of padding start the next column at
  // the tenth. The bundled row has an empty status, so its line must end right after 1.3.0.
  EXPECT_EQ(out.str(),
            "NAME     VERSION  STATUS\n"
            "bundled  1.3.0\n"
            "x        -        not valid: y\n");
}

TEST(TableWriter, ReportsAFailedOutput) {
  std::ostringstream out;
  // The stream is broken before the table is made. Write only collects text, so Flush is where the
  // failure has to appear.
  out.setstate(std::ios::badbit);
  tableWriter table = newTableWriter(out);
  table.Write("a\tb\n");
  EXPECT_FALSE(table.Flush().has_value());
}

}  // namespace
}  // namespace cmd
