/*
 * Builds small zip files from lists of entries and runs them first through ExtractPackage alone,
 * then through InstallPackage. The extraction tests look at the modes, contents and error texts in
 * a destination directory. The installation tests start from a Store holding one slot and snapshot
 * its tree before the call, so a refused package can be shown to have changed nothing. Successful
 * installs are judged by the slot name returned and by whether an existing slot was adopted. Error
 * texts are compared in full, except where they contain a random staging path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "liftwell/internal/assistant/install.h"
#include "liftwell/internal/assistant/test_util.h"
#include "liftwell/internal/assistant/zip.h"

namespace assistant {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::PackageEntries;
using testing::ReadFileOrDie;
using testing::ScratchDir;
using testing::SortedNames;
using testing::TreeSnapshot;
using testing::WriteFile;
using testing::WritePackageTree;
using testing::WriteZip;
using testing::ZipEntry;

// One archive covers the mode rules and the name rules together; the expectations below are the
// results of filePermission for files and a flat 0755 for directories.
TEST(AssistantExtract, WritesTreeAndNormalisesModes) {
  ScratchDir d;
  std::string pkg = d / "p.zip";
  // Entries with `.opsys = 0` carry DOS attributes instead of Unix modes. "dos-dir" has no
  // trailing slash, so its directory attribute 0x10 is what makes it a directory.
  WriteZip(pkg, {
                    {.name = "private-dir/", .mode = S_IFDIR | 0700},
                    {.name = "private-dir/run", .data = "#!/bin/sh\n", .mode = S_IFREG | 0700},
                    {.name = "private-dir/secret", .data = "s", .mode = S_IFREG | 0600},
                    {.name = "shared", .data = "w", .mode = S_IFREG | 0666},
                    {.name = "setuid", .data = "u", .mode = S_IFREG | 04755},
                    {.name = "group-exec", .data = "g", .mode = S_IFREG | 0610},
                    {.name = "deep/er/file", .data = "implied parents", .mode = S_IFREG | 0644, .deflate = false},
                    {.name = "dos-file", .data = "dos", .mode = 0x01, .opsys = 0},
                    {.name = "dos-dir", .mode = 0x10, .opsys = 0},
                    {.name = "a/../b", .data = "cleaned"},
                    {.name = "./", .mode = S_IFDIR | 0700},
                });
  std::string dest = d / "dest";
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  // With this mask a plain create would give 0750 and 0640 (0755 and 0644 without the 027 bits),
  // so the modes expected below can only come from setting them explicitly. The mask belongs to
  // the whole process and is put back before the first assertion can leave the test.
  mode_t old = ::umask(027);
  auto r = ExtractPackage(pkg, dest);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();

  // The directory was made with 0700 and the "./" entry asks for 0700 too; normalising covers the
  // root itself and ends at 0755.
  EXPECT_EQ(ModeOf(dest), 0755u);
  EXPECT_EQ(ModeOf(dest + "/private-dir"), 0755u);
  EXPECT_EQ(ModeOf(dest + "/private-dir/run"), 0755u);
  EXPECT_EQ(ModeOf(dest + "/private-dir/secret"), 0644u);
  EXPECT_EQ(ModeOf(dest + "/shared"), 0644u);
  // 04755 has execute bits, so filePermission answers with a plain 0755 and the set-user-ID bit is
  // dropped.
  EXPECT_EQ(ModeOf(dest + "/setuid"), 0755u);
  // A single execute bit is enough: 0610 & 0111 is 0010, not zero, so the result is 0755.
  EXPECT_EQ(ModeOf(dest + "/group-exec"), 0755u);
  // No entry names "deep" or "deep/er"; they exist only because the file below them needs parents.
  EXPECT_EQ(ModeOf(dest + "/deep"), 0755u);
  EXPECT_EQ(ModeOf(dest + "/deep/er/file"), 0644u);
  EXPECT_EQ(ModeOf(dest + "/dos-file"), 0644u);
  EXPECT_EQ(ModeOf(dest + "/dos-dir"), 0755u);
  EXPECT_EQ(ReadFileOrDie(dest + "/deep/er/file"), "implied parents");
  EXPECT_EQ(ReadFileOrDie(dest + "/private-dir/run"), "#!/bin/sh\n");
  // "a/../b" is reduced to "b" before anything is created, which is why no directory "a" may exist
  // afterwards.
  EXPECT_EQ(ReadFileOrDie(dest + "/b"), "cleaned");
  EXPECT_FALSE(Exists(dest + "/a"));
}

TEST(AssistantExtract, ReadErrors) {
  ScratchDir d;
  auto r = ExtractPackage(d / "missing.zip", d.path());
  ASSERT_FALSE(r);
  // `/` binds tighter than `+`, so each `d / "..."` is a complete path before the text is
  // appended.
  EXPECT_EQ(r.error().message(), d / "missing.zip" + " is not a readable zip archive: open " + d / "missing.zip" +
                                     ": no such file or directory");
  WriteFile(d / "text.zip", "this is not a zip archive at all, but long enough to be looked at");
  r = ExtractPackage(d / "text.zip", d.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), d / "text.zip" + " is not a readable zip archive: not a zip archive");
}

// A store with one installed slot, so hostile packages can be shown to leave it exactly as it was.
struct Store {
  // Must stay the first member: members are initialised in declaration order, and the two paths
  // below are built from it.
  ScratchDir dir;
  std::string install = dir / "install";
  std::string versions = dir / "install/versions";
  // Writes the same 1.0.0 tree twice, as the install root itself and as the slot versions/1.0.0,
  // so there is existing content at both levels to protect.
  Store() {
    WritePackageTree(install, "1.0.0", "p7");
    WritePackageTree(versions + "/1.0.0", "1.0.0", "p7");
  }
};

TEST(AssistantInstall, HostilePackagesLeaveSlotsUntouched) {
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;  // appended to a complete package unless `bare`
    std::string message;            // %p is the package path
    bool bare = false;
  };
  // Several cases depend on the complete package being extracted first: "package.json" and "dist"
  // already exist when the extra entry is reached, and that is what makes them collide. The
  // symbolic link points inside the package and is refused all the same. The checksum cases cover
  // both deflated and stored data.
  std::vector<Case> cases = {
      {"dot-dot", {{.name = "../x", .data = "x"}}, "extraction failed: zip entry \"../x\" would escape the package directory"},
      {"absolute", {{.name = "/etc/x", .data = "x"}}, "extraction failed: zip entry \"/etc/x\" would escape the package directory"},
      {"deep dot-dot", {{.name = "a/../../x", .data = "x"}},
       "extraction failed: zip entry \"a/../../x\" would escape the package directory"},
      {"empty name", {{.name = "", .data = "x"}}, "extraction failed: zip entry \"\" would escape the package directory"},
      {"symlink inside", {{.name = "dist/link", .data = "client/index.html", .mode = S_IFLNK | 0777}},
       "extraction failed: zip entry \"dist/link\" is a symlink, which a package must not contain"},
      {"duplicate", {{.name = "package.json", .data = R"({"version":"6.6.6"})"}},
       "extraction failed: zip entry \"package.json\" appears more than once"},
      {"file over directory", {{.name = "dist", .data = "x"}}, "extraction failed: zip entry \"dist\" appears more than once"},
      {"file under file", {{.name = "package.json/x", .data = "x"}},
       "extraction failed: cannot create parent directory for \"package.json/x\": mkdir %s/package.json: not a directory"},
      {"directory over file", {{.name = "package.json/", .mode = S_IFDIR | 0755}},
       "extraction failed: cannot create directory \"package.json/\": mkdir %s/package.json: not a directory"},
      {"bad crc", {{.name = "extra.js", .data = std::string(5000, 'z'), .corruptCRC = true}},
       "extraction failed: cannot write \"extra.js\": CRC error"},
      {"bad crc stored", {{.name = "extra.js", .data = "abc", .deflate = false, .corruptCRC = true}},
       "extraction failed: cannot write \"extra.js\": CRC error"},
      {"unknown compression", {{.name = "extra.js", .data = "abc", .deflate = false, .method = 97}},
       "extraction failed: cannot open zip entry \"extra.js\": compression method not supported"},
      {"not a package",
       {{.name = "README", .data = "hello"}},
       "package is not a valid Vexla Assistant installation: %s has no dist/client directory", true},
      {"no main.js",
       {{.name = "dist/client/index.html", .data = "x"}, {.name = "package.json", .data = R"({"version":"2"})"}},
       "package is not a valid Vexla Assistant installation: dist/server/main.js is missing or empty in %s", true},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps one case's leftovers from hiding or causing a failure in the
    // next.
    Store s;
    std::string before = TreeSnapshot(s.install);
    std::string pkg = s.dir / "pkg.zip";
    std::vector<ZipEntry> entries;
    if (!c.bare) entries = PackageEntries("2.0.0", "p7");
    // Appended last, since extraction follows the archive's order and the collisions need the
    // regular entries in place.
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    WriteZip(pkg, entries);
    auto r = InstallPackage(s.install, pkg, std::nullopt, false);
    ASSERT_FALSE(r) << c.label;
    // %s: the staging directory, whose random name the test cannot know; check the text around it.
    std::string msg = r.error().message();
    // For "mkdir %s/package.json: not a directory" the head ends in "mkdir " and the tail is
    // "/package.json: not a directory". The random part between the known staging prefix and the
    // tail is not compared.
    if (auto pos = c.message.find("%s"); pos != std::string::npos) {
      std::string head = c.message.substr(0, pos), tail = c.message.substr(pos + 2);
      EXPECT_TRUE(msg.starts_with(head + s.versions + "/.tmp-liftwell-")) << c.label << ": " << msg;
      EXPECT_TRUE(msg.ends_with(tail)) << c.label << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.message) << c.label;
    }
    // The staging directory lives below versions, inside the tree being compared, so equality also
    // requires that it was removed after the failure.
    EXPECT_EQ(TreeSnapshot(s.install), before) << c.label;
    EXPECT_FALSE(Exists(s.dir / "x")) << c.label;
  }
}

TEST(AssistantInstall, IdentityChecks) {
  struct Case {
    std::string version, protocol;
    // Without a value the package may declare any identity, but its version and protocol must
    // still pass the name checks.
    std::optional<Identity> expected;
    std::string message;
  };
  // Identities are compared as exact text, so "1.5" does not match "1.5.0". The "nul" case agrees
  // with its expected identity and is still refused, so a match does not excuse a bad name. For
  // the backslash case the C++ literal stands for p\\7, JSON decodes that to p\7, and the message
  // quotes it as p\\7 again.
  const Case cases[] = {
      {"1.5.0", "p7", Identity{"1.5.0", "p8"},
       "package declares version 1.5.0 for protocol p7, but version 1.5.0 for protocol p8 was expected"},
      {"1.5.0", "p7", Identity{"1.5", "p7"},
       "package declares version 1.5.0 for protocol p7, but version 1.5 for protocol p7 was expected"},
      {".hidden", "p7", std::nullopt, "package version \".hidden\" cannot name a slot directory"},
      {"1/2", "p7", std::nullopt, "package version \"1/2\" cannot name a slot directory"},
      {"nul", "p7", Identity{"nul", "p7"}, "package version \"nul\" cannot name a slot directory"},
      // A protocol becomes a key of selected.json and a column of the listing. (The protocol is written
      // into protocol.json as it is given here: escapes are JSON's.)
      {"1.5.0", "p7\\n", std::nullopt, "package protocol \"p7\\n\" contains a control character or a path separator"},
      {"1.5.0", "../p7", std::nullopt, "package protocol \"../p7\" contains a control character or a path separator"},
      {"1.5.0", "p\\\\7", std::nullopt, "package protocol \"p\\\\7\" contains a control character or a path separator"},
      {"1.5.0", "p\x7f", std::nullopt, "package protocol \"p\\x7f\" contains a control character or a path separator"},
      {"1.5.0", "p\u0085", std::nullopt, "package protocol \"p\\u0085\" contains a control character or a path separator"},
  };
  for (const auto& c : cases) {
    Store s;
    std::string before = TreeSnapshot(s.install);
    WriteZip(s.dir / "pkg.zip", PackageEntries(c.version, c.protocol));
    auto r = InstallPackage(s.install, s.dir / "pkg.zip", c.expected, false);
    ASSERT_FALSE(r) << c.version;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(TreeSnapshot(s.install), before) << c.version;
  }
}

// The three installs build on each other in one store: the first publishes 1.4.1, the second finds
// it, the third has to go beside it.
TEST(AssistantInstall, PublishAdoptAndForce) {
  Store s;
  WriteZip(s.dir / "141.zip", PackageEntries("1.4.1", "p7"));
  auto r = InstallPackage(s.install, s.dir / "141.zip", Identity{"1.4.1", "p7"}, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->adopted);
  EXPECT_EQ(r->slot.Name, "1.4.1");
  EXPECT_EQ(r->slot.Path, s.versions + "/1.4.1");
  EXPECT_EQ(r->slot.Version, "1.4.1");
  EXPECT_EQ(r->slot.Protocol, "p7");
  EXPECT_EQ(ModeOf(r->slot.Path), 0755u);
  EXPECT_EQ(ModeOf(r->slot.Path + "/dist/server/main.js"), 0755u);
  EXPECT_EQ(ModeOf(r->slot.Path + "/package.json"), 0644u);
  EXPECT_TRUE(VerifySlot(r->slot.Path));

  // The same package again: the intact slot is adopted and the staged copy discarded.
  std::string before = TreeSnapshot(s.install);
  r = InstallPackage(s.install, s.dir / "141.zip", std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->adopted);
  EXPECT_EQ(r->slot.Name, "1.4.1");
  // An unchanged tree shows both that no second slot appeared and that the staged copy is gone.
  EXPECT_EQ(TreeSnapshot(s.install), before);

  // Forced: a fresh copy under the next free name.
  r = InstallPackage(s.install, s.dir / "141.zip", std::nullopt, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->adopted);
  EXPECT_EQ(r->slot.Name, "1.4.1-2");
  EXPECT_EQ(SortedNames(s.versions), (std::vector<std::string>{"1.0.0", "1.4.1", "1.4.1-2"}));
}

// Occupies the first four candidate names in four different ways, none of which may be adopted, so
// the install has to reach the fifth.
TEST(AssistantInstall, CandidateChainSkipsOtherSlots) {
  Store s;
  // 1.4.1 holds another protocol; 1.4.1-2 is broken; 1.4.1-3 is a file; 1.4.1-4 a symbolic link to a
  // matching tree (never adopted: sessions ignore links).
  WritePackageTree(s.versions + "/1.4.1", "1.4.1", "p6");
  // An empty directory is enough for a broken slot: the name is taken but there is no package in
  // it.
  ASSERT_EQ(::mkdir((s.versions + "/1.4.1-2").c_str(), 0755), 0);
  WriteFile(s.versions + "/1.4.1-3", "file");
  // Kept outside the install tree so that the link is the only way to reach it from versions.
  WritePackageTree(s.dir / "elsewhere", "1.4.1", "p7");
  ASSERT_EQ(::symlink((s.dir / "elsewhere").c_str(), (s.versions + "/1.4.1-4").c_str()), 0);
  WriteZip(s.dir / "141.zip", PackageEntries("1.4.1", "p7"));
  auto r = InstallPackage(s.install, s.dir / "141.zip", std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->adopted);
  EXPECT_EQ(r->slot.Name, "1.4.1-5");
  // Next time the identical 1.4.1-5 is adopted.
  r = InstallPackage(s.install, s.dir / "141.zip", std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->adopted);
  // The second run passes the same four names again and stops at the first intact match instead of
  // going on to 1.4.1-6.
  EXPECT_EQ(r->slot.Name, "1.4.1-5");
}

TEST(AssistantInstall, NoFreeSlotName) {
  Store s;
  // Numbering starts at 1, hence `<=`: the files take 9.9, 9.9-2 and so on up to the last
  // candidate. Being plain files, none can be adopted.
  for (int i = 1; i <= kSlotNameCandidates; ++i) WriteFile(s.versions + "/" + slotName("9.9", i), "taken");
  std::string before = TreeSnapshot(s.install);
  WriteZip(s.dir / "99.zip", PackageEntries("9.9", "p7"));
  auto r = InstallPackage(s.install, s.dir / "99.zip", std::nullopt, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no free slot name for version 9.9 in " + s.versions);
  EXPECT_EQ(TreeSnapshot(s.install), before);
  // The first candidate is the bare version, without "-1"; the suffix starts with the second.
  EXPECT_EQ(slotName("9.9", 1), "9.9");
  EXPECT_EQ(slotName("9.9", 1000), "9.9-1000");
}

TEST(AssistantInstall, CreatesSlotsDirectoryReadable) {
  ScratchDir d;
  // Neither the install directory nor its parents exist yet, so the install has to create the
  // whole chain.
  std::string install = d / "a/b/install";
  WriteZip(d / "p.zip", PackageEntries("3.0", "p7"));
  // Under this mask a directory created with 0755 would come out as 0700 and other users could not
  // read the slots.
  mode_t old = ::umask(077);
  auto r = InstallPackage(install, d / "p.zip", std::nullopt, false);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ModeOf(install + "/versions"), 0755u);
  EXPECT_EQ(ModeOf(r->slot.Path), 0755u);
  EXPECT_EQ(ModeOf(r->slot.Path + "/dist/client/index.html"), 0644u);

  // An existing versions directory is left as it is.
  ASSERT_EQ(::chmod((install + "/versions").c_str(), 0711), 0);
  // 0711 differs from the 0755 given to a new directory, so any change of mode here would show.
  ASSERT_TRUE(ensureReadableDir(install + "/versions"));
  EXPECT_EQ(ModeOf(install + "/versions"), 0711u);

  WriteFile(d / "file", "x");
  auto e = ensureReadableDir(d / "file/versions");
  ASSERT_FALSE(e);
  // The outer text names the directory that was asked for, the inner one the parent where mkdir
  // failed.
  EXPECT_EQ(e.error().message(),
            "cannot create " + d / "file/versions" + ": mkdir " + d / "file" + ": not a directory");
}

}  // namespace
}  // namespace assistant
