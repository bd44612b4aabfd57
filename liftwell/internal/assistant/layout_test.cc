/*
 * Pins down the slot name rules, version ordering, identity reading and slot checks, mostly down
 * to the exact error text. The two pure functions are driven by tables. The other tests build
 * small package trees in scratch directories and then damage them step by step, so later
 * expectations in a test depend on the files its earlier steps left behind. Several cases break
 * two things at once to fix which problem is reported first.
 */
#include "liftwell/internal/assistant/layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "liftwell/internal/assistant/test_util.h"

namespace assistant {
namespace {

using testing::ScratchDir;
using testing::WriteFile;
using testing::WritePackageTree;

TEST(AssistantIsUsableSlotName, Table) {
  struct Case {
    std::string name;
    bool usable;
  };
  // The usable rows mark the edges of the rules: a leading space is allowed though a trailing one
  // is not, and "com0", "lpt0" and "com10" lie just outside the reserved names.
  const Case cases[] = {
      {"", false},          {".", false},         {".hidden", false},     {".tmp-liftwell-123", false},
      {"-1.0", false},      {"1.0.", false},      {"1.0 ", false},        {"a/b", false},
      {"a\\b", false},      {"a:b", false},       {"a*b", false},         {"a?b", false},
      {"a\"b", false},      {"a<b", false},       {"a>b", false},         {"a|b", false},
      {"a\tb", false},      {"a\x7f", false},     {"caf\xc3\xa9", false}, {"AUX", false},
      {"nul.tar", false},   {"CON", false},       {"con.1", false},       {"Lpt3.old", false},
      {"com9", false},      {" leading", true},   {"com0", true},         {"com10", true},
      {"lpt0", true},       {"console", true},    {"1.4.1", true},        {"1.4.1-2", true},
      {"my copy", true},    {"O'Brien", true},    {"~x", true},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(IsUsableSlotName(c.name), c.usable) << "name: " << c.name;
}

TEST(AssistantCompareVersions, Table) {
  struct Case {
    std::string a, b;
    int order;
    bool comparable;
  };
  // Rows with comparable false expect order 0 as well, the value returned when either side does
  // not parse. "2147483648.0.0" is one above the int32 limit and fails, while 2147483647 still
  // compares.
  const Case cases[] = {
      {"v1.4.1", "1.4.1", 0, true},   {"1.4", "1.4.0", 0, true},     {"1.4.1.7", "1.4.1", 0, true},
      {"1.10.0", "1.9.9", 1, true},   {"1.9.9", "1.10.0", -1, true}, {"01.2.3", "1.2.3", 0, true},
      {"2", "1.99.99", 1, true},      {"+1.0.0", "1", 0, true},      {"1.4.1.x", "1.4.1", 0, true},
      {"1.5.0-beta", "1.0", 0, false}, {"V1.0", "1.0", 0, false},    {"1..2", "1", 0, false},
      {"1.-2.0", "1", 0, false},      {"", "1", 0, false},           {"2147483648.0.0", "1", 0, false},
      {"1", "2147483647.0.0", -1, true}, {"1. 2", "1", 0, false},   {"1_0", "1", 0, false},
      {"0x10", "1", 0, false},        {"1.0", "vv1", 0, false},
  };
  for (const auto& c : cases) {
    VersionOrder r = CompareVersions(c.a, c.b);
    EXPECT_EQ(r.order, c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(r.comparable, c.comparable) << c.a << " vs " << c.b;
  }
}

TEST(AssistantReadIdentity, ReadsBothFiles) {
  ScratchDir d;
  // The extra array member shows that unrelated content in the file is ignored.
  WriteFile(d / "package.json", R"({"version":"1.4.1","other":[1,2]})");
  WriteFile(d / "protocol.json", R"({"protocol":"p7"})");
  auto id = ReadIdentity(d.path());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, (Identity{"1.4.1", "p7"}));
}

TEST(AssistantReadIdentity, Errors) {
  struct Case {
    std::string package;  // empty: no file
    std::string protocol;
    std::string message;  // with %d for the directory
  };
  // Wrong type, empty string, null document and wrong letter case all give the same "declares no"
  // message. Only an unreadable file or a document that is neither an object nor null is worded
  // differently.
  const Case cases[] = {
      {"", R"({"protocol":"p"})", "cannot read %d/package.json: open %d/package.json: no such file or directory"},
      {R"({"version":1})", R"({"protocol":"p"})", "%d/package.json declares no \"version\" string"},
      {R"({"version":""})", R"({"protocol":"p"})", "%d/package.json declares no \"version\" string"},
      {"null", R"({"protocol":"p"})", "%d/package.json declares no \"version\" string"},
      {R"({"Version":"1"})", R"({"protocol":"p"})", "%d/package.json declares no \"version\" string"},
      // A broken package.json hides whatever is wrong with protocol.json.
      {R"(["1.0"])", "", "%d/package.json is not a JSON object: cannot decode a JSON array as an object"},
      {R"({"version":"1.0"})", R"({"protocol":null})", "%d/protocol.json declares no \"protocol\" string"},
      {R"({"version":"1.0"})", "", "cannot read %d/protocol.json: open %d/protocol.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    // An empty text leaves the file out, which is how the "cannot read" rows come about.
    if (!c.package.empty()) WriteFile(d / "package.json", c.package);
    if (!c.protocol.empty()) WriteFile(d / "protocol.json", c.protocol);
    auto id = ReadIdentity(d.path());
    ASSERT_FALSE(id) << c.package;
    std::string want = c.message;
    // Loops because the "cannot read" messages name the directory twice, once from the caller's
    // text and once from the failed open.
    for (size_t p; (p = want.find("%d")) != std::string::npos;) want.replace(p, 2, d.path());
    EXPECT_EQ(id.error().message(), want);
  }
}

TEST(AssistantReadIdentity, SyntaxErrorKeepsParserExplanation) {
  ScratchDir d;
  // The text ends where a value is due, so the parser itself fails, unlike the array row above,
  // which parses and is refused for its type.
  WriteFile(d / "package.json", "{\"version\":");
  auto r = readStringField(d / "package.json", "version");
  ASSERT_FALSE(r);
  // Only the start is compared, which leaves the parser's own explanation free to change.
  EXPECT_TRUE(r.error().message().starts_with(d / "package.json" + " is not a JSON object: "));
  ASSERT_NE(r.error().cause(), nullptr);
  // The cause has to be a readable explanation without the JSON library's exception tag in it.
  EXPECT_EQ(r.error().cause()->message().find("json.exception"), std::string::npos);
}

TEST(AssistantVerifyFiles, ReportsFirstProblem) {
  ScratchDir d;
  std::string t = d / "t";
  WritePackageTree(t, "1", "p");
  EXPECT_TRUE(VerifyFiles(t));

  // Both required files are now bad, one empty and one gone. The server file is reported because
  // it comes first in requiredFiles.
  WriteFile(t + "/dist/server/main.js", "");
  ::unlink((t + "/dist/client/index.html").c_str());
  auto r = VerifyFiles(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dist/server/main.js is missing or empty in " + t);

  // A single byte is enough, since only the size is checked; with this file mended the missing
  // index.html shows up.
  WriteFile(t + "/dist/server/main.js", "x");
  r = VerifyFiles(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dist/client/index.html is missing or empty in " + t);

  // A directory where a file belongs.
  ASSERT_EQ(::mkdir((t + "/dist/client/index.html").c_str(), 0755), 0);
  r = VerifyFiles(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dist/client/index.html is missing or empty in " + t);

  // Symbolic links are followed.
  ASSERT_EQ(::rmdir((t + "/dist/client/index.html").c_str()), 0);
  // The link target lies outside the tree, and the tree still passes.
  WriteFile(d / "real.html", "<html/>");
  ASSERT_EQ(::symlink((d / "real.html").c_str(), (t + "/dist/client/index.html").c_str()), 0);
  EXPECT_TRUE(VerifyFiles(t));

  // No dist/client at all, or a file in its place.
  std::string u = d / "u";
  // stat succeeds on this path, so it is the directory test that refuses it.
  WriteFile(u + "/dist/client", "not a dir");
  r = VerifyFiles(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), u + " has no dist/client directory");
  // A tree that does not exist at all gives the same message, because its dist/client cannot be
  // looked up either.
  r = VerifyFiles(d / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), d / "missing" + " has no dist/client directory");
}

TEST(AssistantVerifyInstallation, FilesBeforeIdentity) {
  ScratchDir d;
  // This file would fail identity reading, yet the expected error is about dist/client, which
  // proves that the files are checked first.
  WriteFile(d / "package.json", "garbage");
  auto r = VerifyInstallation(d.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), d.path() + " has no dist/client directory");
  WritePackageTree(d.path(), "2.0", "p9");
  r = VerifyInstallation(d.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Identity{"2.0", "p9"}));
}

TEST(AssistantVerifySlot, Cases) {
  ScratchDir d;
  std::string versions = d / "versions";
  WritePackageTree(versions + "/1.4.1", "1.4.1", "p7");
  auto slot = VerifySlot(versions + "/1.4.1");
  ASSERT_TRUE(slot) << slot.error().message();
  EXPECT_EQ(slot->Name, "1.4.1");
  EXPECT_EQ(slot->Path, versions + "/1.4.1");
  EXPECT_EQ(slot->Version, "1.4.1");
  EXPECT_EQ(slot->Protocol, "p7");
  EXPECT_FALSE(slot->Empty());
  EXPECT_TRUE(Slot{}.Empty());

  // A staging directory is refused by name, before the disk is looked at (it does not even exist).
  auto r = VerifySlot(versions + "/.tmp-liftwell-42");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "\".tmp-liftwell-42\" is not a usable slot name");

  // The relative target resolves inside "versions" to the intact slot made above, so being a link
  // is the only reason left to refuse it.
  ASSERT_EQ(::symlink("1.4.1", (versions + "/link").c_str()), 0);
  r = VerifySlot(versions + "/link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "slot " + versions + "/link is a symlink, which sessions ignore");

  WriteFile(versions + "/file", "x");
  r = VerifySlot(versions + "/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "slot " + versions + "/file is not a directory");

  r = VerifySlot(versions + "/gone");
  ASSERT_FALSE(r);
  // The message has two layers: VerifySlot's own text, then the failed lstat with the path again.
  EXPECT_EQ(r.error().message(), "cannot read slot " + versions + "/gone: lstat " + versions +
                                     "/gone: no such file or directory");

  // Errors of the installation check come back unchanged.
  ASSERT_EQ(::mkdir((versions + "/empty").c_str(), 0755), 0);
  r = VerifySlot(versions + "/empty");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), versions + "/empty has no dist/client directory");
}

TEST(AssistantSlotEntries, ListsUsableNamesInByteOrder) {
  ScratchDir d;
  // Nothing has created "versions" yet; that gives an empty list, not an error.
  auto none = SlotEntries(d.path());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  std::string versions = d / "versions";
  WritePackageTree(versions + "/b", "b", "p");
  WritePackageTree(versions + "/A", "A", "p");
  // A regular file and, below, a symlink are listed because only names are filtered; VerifySlot
  // would refuse both.
  WriteFile(versions + "/1.0", "a regular file is listed too");
  ASSERT_EQ(::mkdir((versions + "/.tmp-liftwell-1").c_str(), 0700), 0);
  // A real directory, but its reserved name keeps it out of the list, as the leading dot does for
  // the staging directory.
  ASSERT_EQ(::mkdir((versions + "/aux").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("b", (versions + "/c").c_str()), 0);
  auto names = SlotEntries(d.path());
  ASSERT_TRUE(names) << names.error().message();
  // Byte order puts digits before capitals and capitals before small letters, so "A" precedes "b".
  EXPECT_EQ(*names, (std::vector<std::string>{"1.0", "A", "b", "c"}));

  ScratchDir e;
  // A file in place of the directory fails with "not a directory", which must not be mistaken for
  // an empty store.
  WriteFile(e / "versions", "not a directory");
  auto bad = SlotEntries(e.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "cannot list " + e / "versions" + ": open " + e / "versions" + ": not a directory");
}

}  // namespace
}  // namespace assistant
