/*
 * Tests cleanup of the slot store and the check that sessions of other users can read a slot, on
 * real directory trees built in a scratch directory. The cleanup tests compare the names offered
 * for removal, then delete and look at what is left on disk, including when permissions or a mount
 * get in the way. The access tests change one path's mode or type at a time and compare the full
 * message. Some steps behave differently for root, so they check the effective user first.
 */
#include "liftwell/internal/assistant/cleanup.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "liftwell/internal/assistant/install.h"
#include "liftwell/internal/assistant/selections.h"
#include "liftwell/internal/assistant/test_util.h"
#include "tests/support/as_nobody.h"

namespace assistant {
namespace {

using testing::Exists;
using testing::ScratchDir;
using testing::WriteFile;
using testing::WritePackageTree;

using Names = std::vector<std::string>;

TEST(AssistantCleanup, RemovableSlots) {
  ScratchDir d;
  std::string versions = d / "versions";
  // Before anything is installed the result is an empty list, not an error, but a keep that names
  // nothing installed still fails.
  auto r = RemovableSlots(d.path(), "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  r = RemovableSlots(d.path(), "1.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "\"1.0\" is not installed in " + versions);

  WritePackageTree(versions + "/1.0", "1.0", "p7");
  WritePackageTree(versions + "/1.1", "1.1", "p7");
  WritePackageTree(versions + "/2.0", "2.0", "p8");
  WritePackageTree(versions + "/3.0", "3.0", "p9");
  // The next few entries are not valid slots, yet "broken", "file" and "link" are usable names and
  // so are offered for removal. The staging directory is not: its name is not a usable slot name.
  ASSERT_EQ(::mkdir((versions + "/broken").c_str(), 0755), 0);
  WriteFile(versions + "/file", "x");
  ASSERT_EQ(::symlink("1.0", (versions + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((versions + "/.tmp-liftwell-5").c_str(), 0700), 0);
  // Two protocols on one slot, a protocol the bundled copy does not run, and a selection of nothing.
  ASSERT_TRUE(WriteSelections(d.path(), {{"p7", "1.1"}, {"p7b", "1.1"}, {"p8", "2.0"}, {"p0", "gone"}}));

  // Both p7 and p7b spare 1.1, p8 spares 2.0, and p0 names a slot that does not exist and so
  // spares nothing. That leaves 1.0 and 3.0 with the three invalid entries.
  r = RemovableSlots(d.path(), "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Names{"1.0", "3.0", "broken", "file", "link"}));
  r = RemovableSlots(d.path(), "3.0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Names{"1.0", "broken", "file", "link"}));
  // The case differs from "broken", so this must fail even on a name that looks close.
  r = RemovableSlots(d.path(), "BROKEN");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "\"BROKEN\" is not installed in " + versions);
  // The directory exists, but staging names are not among the slots, so it cannot be kept either.
  r = RemovableSlots(d.path(), ".tmp-liftwell-5");
  ASSERT_FALSE(r);

  // Cut-off JSON: the selections are unknown, so no slot may be offered.
  WriteFile(d / "selected.json", "{");
  r = RemovableSlots(d.path(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            d / "selected.json" + " is not of the form {\"selected\":{...}}; fix or delete it before cleaning up");
}

TEST(AssistantCleanup, RemoveSlots) {
  ScratchDir d;
  std::string versions = d / "versions";
  WritePackageTree(versions + "/1.0", "1.0", "p7");
  WritePackageTree(d / "target", "9", "p7");
  ASSERT_EQ(::symlink((d / "target").c_str(), (versions + "/link").c_str()), 0);
  WriteFile(d / "x", "outside");

  // Two of the five names are refused for their form and the other three go through. "never-there"
  // adds no message, since a slot that is already gone counts as removed. The refused names do not
  // stop the ones after them.
  auto r = RemoveSlots(d.path(), {"1.0", "../x", "link", "never-there", ".tmp-liftwell-1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "refusing to remove \"../x\": not a slot name\nrefusing to remove \".tmp-liftwell-1\": not a slot name");
  EXPECT_FALSE(Exists(versions + "/1.0"));
  EXPECT_FALSE(Exists(versions + "/link"));
  EXPECT_TRUE(Exists(d / "target/package.json")) << "a link is removed itself, never its target";
  EXPECT_TRUE(Exists(d / "x"));

  EXPECT_TRUE(RemoveSlots(d.path(), {}));
  EXPECT_TRUE(RemoveSlots(d.path(), {"absent"}));
}

// Runs RemoveSlots as a user who may not change "versions": as root, in a child that drops to nobody;
// otherwise with "versions" made read-only. Returns the error message ("" on success).
std::string RemoveWithoutPermission(const std::string& install, const Names& names) {
  std::string versions = install + "/versions";
  // Root is not held back by mode bits, so a read-only directory would prove nothing there; the
  // child process gives up root instead.
  if (::geteuid() != 0) {
    ::chmod(versions.c_str(), 0555);
    // Without write permission on "versions" an entry in it cannot be renamed or deleted. The mode
    // is put back before the result is returned, so that the scratch tree can be removed later.
    auto r = RemoveSlots(install, names);
    ::chmod(versions.c_str(), 0755);
    return r ? "" : r.error().message();
  }
  return testsupport::AsNobody([&]() -> std::string {
    auto r = RemoveSlots(install, names);
    return r ? "" : r.error().message();
  });
}

TEST(AssistantCleanup, RemoveSlotsReportsEveryFailure) {
  ScratchDir d;
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);  // the child must be able to reach the store
  std::string install = d / "install";
  std::string versions = install + "/versions";
  WritePackageTree(versions + "/a", "a", "p");
  WritePackageTree(versions + "/b", "b", "p");
  // The refused name sits between two slots that cannot be removed, to show that each name is
  // tried and that messages keep the order of the names.
  std::string msg = RemoveWithoutPermission(install, {"a", "../x", "b"});
  EXPECT_TRUE(msg.starts_with("cannot remove " + versions + "/a: ")) << msg;
  // One search spans the end of the message for a, the whole refusal and the start of the message
  // for b, so it checks the line breaks and the order together.
  EXPECT_NE(msg.find("permission denied\nrefusing to remove \"../x\": not a slot name\ncannot remove " + versions +
                     "/b: "),
            std::string::npos)
      << msg;
  // The first step, the rename, already failed, so both slots must still be whole.
  EXPECT_TRUE(Exists(versions + "/a/package.json"));
  EXPECT_TRUE(Exists(versions + "/b/package.json"));
}

// A removal that fails part-way (here: a file system mounted inside the slot, which cannot be removed;
// a kill does the same at any moment) never leaves a half-deleted slot under its usable name, where a
// later install could adopt it; the staging name it was moved to goes with the next locked command.
TEST(AssistantCleanup, ARemovalStoppedPartWayLeavesNoHalfDeletedSlot) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system inside a slot needs root";
  ScratchDir d;
  std::string versions = d / "versions";
  WritePackageTree(versions + "/1.0", "1.0", "p7");
  ASSERT_EQ(::mkdir((versions + "/1.0/mnt").c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", (versions + "/1.0/mnt").c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);

  auto r = RemoveSlots(d.path(), {"1.0"});
  EXPECT_FALSE(r);
  // The rename worked although the deletion after it failed, so the usable name is free.
  EXPECT_FALSE(Exists(versions + "/1.0"));
  auto names = testing::DirNames(versions).value();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(".tmp-liftwell-")) << names[0];
  // The mount moved along with the renamed directory, so it is found under the staging name. It
  // has to go first, because RemoveLeftovers could not delete a directory that is a mount point.
  ASSERT_EQ(::umount((versions + "/" + names[0] + "/mnt").c_str()), 0) << std::strerror(errno);
  RemoveLeftovers(d.path());
  EXPECT_EQ(testing::DirNames(versions).value(), std::vector<std::string>{});
}

// A directory needs both read and search permission for others: 751 lacks the first and 754 the
// second, and both fail. A file needs read permission only. Group bits do not matter, so 0604 and
// 0705 pass.
TEST(AssistantAccess, CheckSessionAccess) {
  struct Case {
    std::string rel;  // relative to the install directory; "" is the install directory itself
    mode_t mode;
    std::string message;  // %p is the full path; empty: passes
  };
  const Case cases[] = {
      {"", 0750, "%p has mode 750, so sessions running as other users may not be able to read it; run chmod 755 on it"},
      {"versions", 0751, "%p has mode 751, so sessions running as other users may not be able to read it; run chmod 755 on it"},
      {"versions/1.0", 0700, "%p has mode 700, so sessions running as other users may not be able to read it; run chmod 755 on it"},
      {"versions/1.0/dist/client", 0754, "%p has mode 754, so sessions running as other users may not be able to read it; run chmod 755 on it"},
      {"versions/1.0/package.json", 0600, "%p has mode 600, so sessions running as other users may not be able to read it; run chmod 644 on it"},
      {"versions/1.0/dist/server/main.js", 0640, "%p has mode 640, so sessions running as other users may not be able to read it; run chmod 644 on it"},
      {"versions/1.0/protocol.json", 0604, ""},  // only the other class counts
      {"versions/1.0", 0705, ""},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    std::string install = d / "install";
    WritePackageTree(install, "1.0", "p7");
    WritePackageTree(install + "/versions/1.0", "1.0", "p7");
    // The modes are set outright so that the umask of the test run cannot decide the result.
    ASSERT_EQ(::chmod(install.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((install + "/versions").c_str(), 0755), 0);
    std::string p = c.rel.empty() ? install : install + "/" + c.rel;
    // Set after the two modes above, since the path under test may be one of those directories.
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    auto slot = VerifySlot(install + "/versions/1.0");
    ASSERT_TRUE(slot) << slot.error().message();
    auto r = CheckSessionAccess(install, *slot);
    ::chmod(p.c_str(), 0755);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.rel << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.rel;
    std::string want = c.message;
    want.replace(want.find("%p"), 2, p);
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(AssistantAccess, MissingAndWrongTypes) {
  ScratchDir d;
  std::string install = d / "install";
  WritePackageTree(install + "/versions/1.0", "1.0", "p7");
  ASSERT_EQ(::chmod(install.c_str(), 0755), 0);
  // The slot is verified while it is whole. Moving dist/server away afterwards shows what the
  // check says about a slot that changed after it was verified.
  Slot slot = *VerifySlot(install + "/versions/1.0");

  ASSERT_EQ(::rename((install + "/versions/1.0/dist/server").c_str(), (d / "moved").c_str()), 0);
  auto r = CheckSessionAccess(install, slot);
  ASSERT_FALSE(r);
  std::string p = install + "/versions/1.0/dist/server";
  EXPECT_EQ(r.error().message(), "cannot check " + p + ": stat " + p + ": no such file or directory");

  WriteFile(d / "file", "x");
  // The second argument says whether a directory is expected: the same file fails with true and
  // passes with false.
  r = checkEveryoneCanRead(d / "file", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), d / "file" + " is not a directory");
  EXPECT_TRUE(checkEveryoneCanRead(d / "file", false));

  // The comparison covers order as well: directories come first, each parent before its children,
  // then the files. dist/server is still listed although it was moved away above.
  EXPECT_EQ(sessionReadPaths(slot),
            (Names{slot.Path + "/dist", slot.Path + "/dist/client", slot.Path + "/dist/server",
                   slot.Path + "/package.json", slot.Path + "/protocol.json", slot.Path + "/dist/server/main.js",
                   slot.Path + "/dist/client/index.html"}));
}

}  // namespace
}  // namespace assistant
