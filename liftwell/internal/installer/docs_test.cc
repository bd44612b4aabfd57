/*
 * Builds small zip files with libzip, installs them with InstallDocs or unpacks them with
 * extractZip, and looks at what ends up on disk. MakeZip writes over the same zip_ path again and
 * again, so one test can install a good bundle and then offer a bad one for the same version. The
 * failure tests check two things: the error text, and that the version directory holds either the
 * earlier docs or none, with no private unpacking directory beside them. Some steps rely on the
 * docs an earlier step installed, so their order within a test matters.
 */
#include "liftwell/internal/installer/docs.h"

#include <sys/stat.h>
#include <filesystem>
#include <zip.h>

#include "base/interrupt.h"
#include "base/quote.h"
#include "errors/matchers.h"

#include "liftwell/internal/installer/version_dirs.h"
#include "tests/support/archive_fixture.h"

namespace installer {
namespace {

using archive_test::ReadAll;
using archive_test::WriteFile;

// One entry for MakeZip. A name ending in "/" makes a directory, and `data` is then ignored.
struct ZipEntry {
  std::string name;
  std::string data;
  mode_t mode = S_IFREG | 0644;  // recorded as Unix external attributes; 0 records none
};

// Writes a zip with libzip; entries whose name ends in "/" are directories. Stored (not compressed)
// so a test can find and damage an entry's bytes.
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  // The ASSERT macros return from this function alone, so after a failure here the calling test
  // still goes on.
  int err = 0;
  // ZIP_TRUNCATE drops what the file held before; without it a second call on the same path would
  // add to the old entries.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr) << err;
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // The final 0 leaves the buffer with the caller and libzip does not copy it, so `entries`
      // must stay alive until zip_close has read the data.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      // With ZIP_FL_OVERWRITE a name given twice replaces its earlier entry instead of failing.
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (idx >= 0) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    // The Unix mode sits in the upper 16 bits, where extractZip looks for it: 0100644 is 0x81A4
    // and is stored as 0x81A40000. A mode of 0 stores 0, which is read as "no mode recorded".
    ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                               static_cast<zip_uint32_t>(e.mode) << 16),
              0);
  }
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

class DocsTest : public archive_test::ScratchTest {
 protected:
  void SetUp() override {
    // Must come first, as both paths below are built from dir_. The install directory is only
    // named here; InstallDocs creates it.
    ScratchTest::SetUp();
    install_ = dir_ + "/lumicore";
    zip_ = dir_ + "/docs.zip";
  }
  std::string Docs(const std::string& version = "2025.09.0-47") { return install_ + "/" + version + "/docs"; }
  static mode_t Mode(const std::string& p) {
    // lstat does not follow a symbolic link, so a link would show up as one instead of as its
    // target. The returned value includes the file type bits.
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }

  std::string install_;
  std::string zip_;
};

TEST_F(DocsTest, InstallsAndReplacesTheWholeDocsDirectory) {
  MakeZip(zip_, {{"index.html", "<h1>old</h1>"}, {"old-only.html", "old"}});
  ASSERT_TRUE(InstallDocs(zip_, install_, "2025.09.0-47"));
  EXPECT_EQ(ReadAll(Docs() + "/old-only.html"), "old");

  // old-only.html is missing from this bundle, and "deep/er/" has no directory entry of its own,
  // so its parents must be made while unpacking.
  MakeZip(zip_, {{"index.html", "<h1>new</h1>"},
                 {"guide/", "", S_IFDIR | 0755},
                 {"guide/start.html", "start"},
                 {"deep/er/page.html", "deep"}});
  ASSERT_TRUE(InstallDocs(zip_, install_, "2025.09.0-47"));
  // The exact listing proves an exchange rather than a merge: old-only.html would appear here if
  // the new files were laid over the old ones.
  EXPECT_EQ(Entries(Docs()), (std::vector<std::string>{"deep", "guide", "index.html"}));
  EXPECT_EQ(ReadAll(Docs() + "/index.html"), "<h1>new</h1>");
  EXPECT_EQ(ReadAll(Docs() + "/deep/er/page.html"), "deep");
  EXPECT_EQ(Mode(Docs()) & 07777, 0755u);
  // Nothing but docs in the version directory: the private unpacking directory is gone.
  EXPECT_EQ(Entries(install_ + "/2025.09.0-47"), std::vector<std::string>{"docs"});
  // A version that only has docs is still a version directory.
  EXPECT_EQ(*FindInstalledVersions(install_), std::vector<std::string>{"2025.09.0-47"});
}

TEST_F(DocsTest, EntryModesNeverCarrySpecialBits) {
  MakeZip(zip_, {{"run.sh", "#!/bin/sh\n", S_IFREG | 04755},
                 {"sgid.txt", "g", S_IFREG | 02644},
                 {"shared/", "", S_IFDIR | 01777},
                 {"private/", "", S_IFDIR | 0700},
                 {"private/ro.txt", "ro", S_IFREG | 0444},
                 {"no-mode.txt", "plain", 0},
                 {"link", "target/of/link", S_IFLNK | 0777},
                 {"/abs/leading.txt", "below docs"},
                 {"dup.txt", "first"},
                 {"dup.txt", "second"}});
  ASSERT_TRUE(InstallDocs(zip_, install_, "2025.09.0-47"));
  const std::string d = Docs();
  // Only the nine permission bits survive: 04755 & 0777 is 0755, and 02644 below becomes 0644.
  EXPECT_EQ(Mode(d + "/run.sh"), S_IFREG | 0755);
  EXPECT_EQ(Mode(d + "/sgid.txt"), S_IFREG | 0644);
  EXPECT_EQ(Mode(d + "/shared"), S_IFDIR | 0755);  // 0777 before the mask, no sticky bit
  EXPECT_EQ(Mode(d + "/private"), S_IFDIR | 0700);
  // The mode given to open applies to later opens, so the unpacking can still write a file that it
  // creates as read-only.
  EXPECT_EQ(Mode(d + "/private/ro.txt"), S_IFREG | 0444);
  // No recorded mode falls back to 0644 for a file.
  EXPECT_EQ(Mode(d + "/no-mode.txt"), S_IFREG | 0644);
  // The entry was recorded as a symbolic link, yet a regular file holding the link text must come
  // out.
  EXPECT_EQ(Mode(d + "/link") & S_IFMT, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(ReadAll(d + "/link"), "target/of/link");
  EXPECT_EQ(ReadAll(d + "/abs/leading.txt"), "below docs");
  EXPECT_EQ(ReadAll(d + "/dup.txt"), "second");
}

TEST_F(DocsTest, RefusalsAndFailuresLeaveNoPartialDocs) {
  // An escaping entry after a good one: refused, and nothing of the new docs remains.
  MakeZip(zip_, {{"ok.html", "ok"}, {"../evil.txt", "evil"}});
  // ok.html has already been unpacked when the second entry is refused, so this also covers the
  // removal of a half-filled private directory.
  auto escape = InstallDocs(zip_, install_, "2025.09.0-47");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message(),
            "failed to extract docs zip: zip entry \"../evil.txt\" would escape destination directory");
  EXPECT_NE(::access((install_ + "/2025.09.0-47/evil.txt").c_str(), F_OK), 0);
  EXPECT_NE(::access(Docs().c_str(), F_OK), 0);
  // The version directory itself stays: it is created before unpacking, and a failure takes away
  // just the private directory inside it.
  EXPECT_TRUE(Entries(install_ + "/2025.09.0-47").empty());

  // With earlier docs in place, a failed replacement keeps them.
  MakeZip(zip_, {{"index.html", "earlier"}});
  ASSERT_TRUE(InstallDocs(zip_, install_, "2025.09.0-47"));
  // Two levels down and four up ends two levels above the destination, so the refusal has to judge
  // the cleaned path and not merely a leading "..".
  MakeZip(zip_, {{"a/b/../../../../escape.txt", "x"}});
  ASSERT_FALSE(InstallDocs(zip_, install_, "2025.09.0-47"));
  EXPECT_EQ(ReadAll(Docs() + "/index.html"), "earlier");
  EXPECT_EQ(Entries(install_ + "/2025.09.0-47"), std::vector<std::string>{"docs"});

  // Not a zip at all.
  WriteFile(zip_, "this is not a zip");
  auto bad = InstallDocs(zip_, install_, "2025.09.0-47");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to extract docs zip: failed to open zip: ")) << bad.error().message();
  EXPECT_EQ(ReadAll(Docs() + "/index.html"), "earlier");

  auto missing = InstallDocs(dir_ + "/missing.zip", install_, "2025.09.0-47");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to extract docs zip: failed to open zip: open " + dir_ +
                                                    "/missing.zip: "))
      << missing.error().message();
  // libzip's own "no such file" code is turned into ENOENT, so callers can test for a missing
  // bundle without reading the message.
  EXPECT_THAT(missing, errors::testing::ErrnoIs(ENOENT));
  EXPECT_EQ(ReadAll(Docs() + "/index.html"), "earlier");

  // A named pipe is refused at once instead of waited on.
  const std::string fifo = dir_ + "/pipe.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto piped = InstallDocs(fifo, install_, "2025.09.0-47");
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), "failed to extract docs zip: failed to open zip: open " + fifo + ": not a regular file");
  EXPECT_EQ(ReadAll(Docs() + "/index.html"), "earlier");

  // The docs path is a regular file: refused, the file stays.
  archive_test::Run({"mkdir", "-p", install_ + "/2025.10.1-3"});
  WriteFile(install_ + "/2025.10.1-3/docs", "a file");
  MakeZip(zip_, {{"index.html", "x"}});
  // The zip is a good one; the refusal comes from the checks made before it is opened.
  auto file = InstallDocs(zip_, install_, "2025.10.1-3");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "docs path " + install_ + "/2025.10.1-3/docs exists but is not a directory");
  EXPECT_EQ(ReadAll(install_ + "/2025.10.1-3/docs"), "a file");

  // Versions that leave the install directory.
  for (const char* v : {"..", "../..", "../../x"}) {
    // ".." gives <install>/../docs, which is a sibling of the install directory and not below it.
    // The check comes before the version directory is created.
    auto out = InstallDocs(zip_, install_, v);
    ASSERT_FALSE(out) << v;
    EXPECT_EQ(out.error().message(), "version " + base::Quote(v) + " resolves to a path outside the install directory");
  }
}

TEST_F(DocsTest, DamagedEntryFailsTheCrcCheck) {
  const std::string content = "The quick brown fox jumps over the lazy dog, documented.";
  MakeZip(zip_, {{"first.txt", "fine"}, {"page.txt", content}});
  std::string bytes = ReadAll(zip_);
  const std::size_t at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  // Offset 4 of the text is the 'q' of "quick". The entry is stored uncompressed and the length
  // stays the same, so the zip structure remains intact and only the CRC-32 disagrees.
  bytes[at + 4] = 'Q';
  WriteFile(zip_, bytes);

  const std::string dest = dir_ + "/out";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  auto r = extractZip(zip_, dest);
  ASSERT_FALSE(r);
  // The error names page.txt, so first.txt passed its own check before it.
  EXPECT_TRUE(r.error().message().starts_with("failed to write file \"page.txt\": ")) << r.error().message();

  auto docs = InstallDocs(zip_, install_, "2025.09.0-47");
  ASSERT_FALSE(docs);
  // Unlike the direct extractZip call, which writes straight into its destination, the install
  // puts nothing in place until the whole bundle has been unpacked.
  EXPECT_NE(::access(Docs().c_str(), F_OK), 0);
}

// An interrupt ends the unpacking before the next entry, with the error every interrupted step returns.
TEST_F(DocsTest, AStopEndsTheUnpackingAsAnInterrupt) {
  MakeZip(zip_, {{"first.txt", "one"}, {"second.txt", "two"}});
  const std::string dest = dir_ + "/out";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  std::stop_source stop;
  // The stop is requested before the call, and the token is checked ahead of every entry, so not
  // even first.txt is created.
  stop.request_stop();
  auto r = extractZip(zip_, dest, stop.get_token());
  EXPECT_THAT(r, errors::testing::CauseIs(base::ErrInterrupted()));
  EXPECT_NE(::access((dest + "/first.txt").c_str(), F_OK), 0);
}

TEST_F(DocsTest, EmptyZipsDirectoryOnlyZipsAndRelativeInstallDirectories) {
  // An empty zip is just the end-of-central-directory record.
  WriteFile(zip_, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  ASSERT_TRUE(InstallDocs(zip_, install_, "2025.09.0-47"));
  // With no entries the unpacking loop does nothing, but the docs directory was made beforehand
  // and is still moved into place.
  EXPECT_TRUE(Entries(Docs()).empty());

  MakeZip(zip_, {{"a/", "", S_IFDIR | 0755}, {"a/b/", "", S_IFDIR | 0750}, {"c/", "", S_IFDIR | 0755}});
  // Both paths in the next call are relative, so they resolve against the scratch directory.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto r = InstallDocs("docs.zip", "lumicore", "2025.10.1-3");
  // Goes back before the result is checked, because a failing ASSERT would return and leave the
  // process inside the scratch directory.
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Entries(Docs("2025.10.1-3")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Mode(Docs("2025.10.1-3") + "/a/b"), S_IFDIR | 0750);
  EXPECT_TRUE(Entries(Docs("2025.10.1-3") + "/a/b").empty());
}

}  // namespace
}  // namespace installer
