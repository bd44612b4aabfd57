/*
 * Exercises the selections file on disk in scratch directories, from its exact encoding to
 * reading, changing and replacing it. SelectSlot and UnselectProtocol read the file, change the
 * map and write it back, so the tests look at the returned result and then at what the directory
 * holds. Where a change must be refused, they check that whatever stood at the path is still
 * there.
 */
#include "liftwell/internal/assistant/selections.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "errors/matchers.h"
#include "liftwell/internal/assistant/test_util.h"

namespace assistant {
namespace {

using testing::ReadFileOrDie;
using testing::SortedNames;
using testing::ScratchDir;
using testing::WriteFile;

TEST(AssistantSelections, EncodingIsExact) {
  struct Case {
    Selections in;
    std::string out;
  };
  // The third case gives b, a, B and expects B, a, b: the map orders by bytes, where capitals come
  // before small letters. In the last one the quotes and the backslash gain a backslash in front.
  const Case cases[] = {
      {{}, R"({"selected":{}})"},
      {{{"P", "S"}}, R"({"selected":{"P":"S"}})"},
      {{{"b", "2"}, {"a", "1"}, {"B", "3"}}, R"({"selected":{"B":"3","a":"1","b":"2"}})"},
      {{{"p<1>", "a&b"}}, R"({"selected":{"p\u003c1\u003e":"a\u0026b"}})"},
      {{{"q", "say \"hi\"\\"}}, R"({"selected":{"q":"say \"hi\"\\"}})"},
  };
  for (const auto& c : cases) {
    auto enc = EncodeSelections(c.in);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, c.out);
  }
}

TEST(AssistantSelections, MissingFile) {
  ScratchDir d;
  auto s = ReadSelections(d.path());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->empty());

  // With nothing to remove, the call reports false and returns before the write, so the directory
  // stays empty.
  auto removed = UnselectProtocol(d.path(), "p");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(SortedNames(d.path()).empty()) << "no file may be created";

  ASSERT_TRUE(SelectSlot(d.path(), "p", "1.0"));
  EXPECT_EQ(ReadFileOrDie(d / "selected.json"), R"({"selected":{"p":"1.0"}})");
  EXPECT_EQ(SortedNames(d.path()), std::vector<std::string>{"selected.json"});
}

TEST(AssistantSelections, MalformedFilesAreRefusedAndKept) {
  const std::string deep = R"({"selected":{"p":"1"},"x":)" + std::string(100000, '{') + std::string(100000, '}') + "}";
  // An empty file is malformed, unlike a missing one, which reads as no selections. The last
  // content is refused for its capital S: member names here must match exactly, unlike those in
  // the manifest.
  for (std::string content : std::vector<std::string>{deep, "{}", R"({"selected":null})", "   \n", "", R"({"selected":[]})", "[1]", "null",
                              R"({"selected":{})", R"({"selected":{}} x)", R"({"Selected":{"p":"1"}})"}) {
    ScratchDir d;
    WriteFile(d / "selected.json", content);
    std::string msg = d / "selected.json" + " is not of the form {\"selected\":{...}}";
    auto s = ReadSelections(d.path());
    ASSERT_FALSE(s) << content;
    EXPECT_EQ(s.error().message(), msg);

    auto sel = SelectSlot(d.path(), "p", "1.0");
    ASSERT_FALSE(sel);
    EXPECT_EQ(sel.error().message(), msg + "; fix or delete it, then retry");
    auto un = UnselectProtocol(d.path(), "p");
    ASSERT_FALSE(un);
    EXPECT_EQ(un.error().message(), msg + "; fix or delete it, then retry");
    EXPECT_EQ(ReadFileOrDie(d / "selected.json"), content) << "a malformed file is never rewritten";
  }
}

// A named pipe (which a plain open would wait on for ever), a device or a directory in the file's
// place is refused at once like a malformed file, and left where it is.
TEST(AssistantSelections, NonRegularFilesAreRefusedWithoutBlocking) {
  // A fatal assertion in a maker returns from that lambda alone, not from the test. Reading
  // /dev/zero would not end, since it yields zero bytes without limit.
  const std::vector<std::function<void(const std::string&)>> makers = {
      [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
      [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
      [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
  };
  for (const auto& make : makers) {
    ScratchDir d;
    const std::string path = d / "selected.json";
    make(path);
    std::string msg = path + " is not of the form {\"selected\":{...}}";
    auto s = ReadSelections(d.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), msg);
    auto sel = SelectSlot(d.path(), "p", "1.0");
    ASSERT_FALSE(sel);
    EXPECT_EQ(sel.error().message(), msg + "; fix or delete it, then retry");
    struct stat st;
    // lstat examines the entry itself without following a link. A write would have renamed a
    // regular file over the pipe or link, so a regular file here would mean it was replaced.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

TEST(AssistantSelections, AcceptedFormsAndRewrite) {
  ScratchDir d;
  WriteFile(d / "selected.json", R"({"other":1,"selected":{"A":"1.0","B":2,"E":"","N":null}})");
  auto s = ReadSelections(d.path());
  ASSERT_TRUE(s) << s.error().message();
  // The number and the null are dropped, but the empty string stays because it is still a string.
  EXPECT_EQ(*s, (Selections{{"A", "1.0"}, {"E", ""}}));

  // The rewrite encodes just the map, so "other", B and N disappear from the file.
  ASSERT_TRUE(SelectSlot(d.path(), "C", "2.0"));
  EXPECT_EQ(ReadFileOrDie(d / "selected.json"), R"({"selected":{"A":"1.0","C":"2.0","E":""}})");

  // Selecting again replaces the slot name.
  ASSERT_TRUE(SelectSlot(d.path(), "A", "1.0-2"));
  EXPECT_EQ(ReadFileOrDie(d / "selected.json"), R"({"selected":{"A":"1.0-2","C":"2.0","E":""}})");

  auto removed = UnselectProtocol(d.path(), "C");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  removed = UnselectProtocol(d.path(), "C");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  // Removing the last entries leaves an empty object in the file instead of deleting it.
  ASSERT_TRUE(UnselectProtocol(d.path(), "A"));
  ASSERT_TRUE(UnselectProtocol(d.path(), "E"));
  EXPECT_EQ(ReadFileOrDie(d / "selected.json"), R"({"selected":{}})");
  EXPECT_EQ(SortedNames(d.path()), std::vector<std::string>{"selected.json"});
}

TEST(AssistantSelections, EscapedTextsReadBack) {
  ScratchDir d;
  Selections in{{"<proto&>", "slot <1>"}};
  ASSERT_TRUE(WriteSelections(d.path(), in));
  auto out = ReadSelections(d.path());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, in);
}

TEST(AssistantSelections, ModeIs0644WhateverTheMask) {
  ScratchDir d;
  // A mask of 077 would cut a file created with 0644 down to 0600. The mask belongs to the whole
  // process, so it is put back before an assertion can return early.
  mode_t old = ::umask(077);
  auto w = WriteSelections(d.path(), {{"p", "1"}});
  ::umask(old);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(testing::ModeOf(d / "selected.json"), 0644u);
}

TEST(AssistantSelections, FailedWriteLeavesOldFile) {
  if (::geteuid() == 0) {
    // Root ignores directory permissions; use a path that cannot hold files instead.
    ScratchDir d;
    WriteFile(d / "notadir", "x");
    auto w = WriteSelections(d / "notadir", {{"p", "1"}});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("cannot create a temporary file in " + d / "notadir" + ": "))
        << w.error().message();
    EXPECT_THAT(w, errors::testing::ErrnoIs(ENOTDIR));
  }
  // The final name is a non-empty directory: the rename fails after the temporary file was written.
  ScratchDir e;
  ASSERT_EQ(::mkdir((e / "selected.json").c_str(), 0755), 0);
  WriteFile(e / "selected.json/keep", "x");
  // WriteSelections does not read the old file, so it gets as far as the rename; SelectSlot would
  // already be refused on reading the directory.
  auto w = WriteSelections(e.path(), {{"p", "new"}});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("cannot replace " + e / "selected.json" + ": rename " + e.path() +
                                              "/.selected-"))
      << w.error().message();
  EXPECT_EQ(SortedNames(e.path()), std::vector<std::string>{"selected.json"}) << "the temporary file must go";
}

}  // namespace
}  // namespace assistant
