/*
 * Builds small archives in memory, has EntryReader write their entry to a real file, and checks
 * the file against the source text or the error against libzip's own reading. The first test
 * covers both ways of reading with both first-letter settings; the second makes the output fail
 * instead of the archive. The last calls LibzipError directly and needs no directory.
 */
#include "liftwell/internal/zipdata/entry_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/tempfile.h"
#include "liftwell/internal/zipdata/libzip_error.h"
#include "liftwell/internal/zipdata/test_zip.h"

namespace zipdata {
namespace {

class EntryReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::MakeTempDir("", "entry-reader-test-*").value(); }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }
  std::string dir_;
};

// Whichever way the data is read, the file ends up with exactly the entry's data, or the error is
// libzip's own text for the fault, with the first letter as the caller asked.
TEST_F(EntryReaderTest, WritesTheEntrysDataOrLibzipsComplaint) {
  // 300 KiB is more than two of InflateEntry's 128 KiB output buffers, so the inflated data
  // arrives in at least three pieces.
  const std::string page = test_zip::Text(300 * 1024);
  const std::string deflated = test_zip::MakeZip(page, ZIP_CM_DEFLATE);
  std::string damaged = deflated;
  // The name is 9 bytes long and the data follows it, so this changes the byte at offset 200 of
  // the compressed stream.
  damaged[deflated.find("page.html") + 9 + 200] = '\x7f';  // inside the deflate data
  std::string wrong_crc = deflated;
  // The field starts 16 bytes into the central header. The data itself still inflates, so only the
  // checksum comparison at the end can refuse it.
  wrong_crc[wrong_crc.find("PK\x01\x02") + 16] ^= 0x55;  // the central directory's CRC-32

  struct Case {
    const char* what;
    std::string zip;
    std::optional<std::string> data;  // nothing: libzip refuses the data
  } cases[] = {
      {"deflated (ISA-L)", deflated, page},
      {"stored (libzip)", test_zip::MakeZip(page, ZIP_CM_STORE), page},
      {"empty", test_zip::MakeZip("", ZIP_CM_DEFLATE), ""},
      {"damaged data", damaged, std::nullopt},
      {"wrong checksum", wrong_crc, std::nullopt},
  };
  for (const Case& c : cases) {
    for (FirstLetter first : {FirstLetter::kAsLibzipWrites, FirstLetter::kLowerCase}) {
      SCOPED_TRACE(std::string(c.what) + (first == FirstLetter::kLowerCase ? ", lower case" : ""));
      test_zip::Opened z(c.zip);
      ASSERT_NE(z.za, nullptr);
      const std::string path = dir_ + "/page.html";
      // O_TRUNC drops what the previous case wrote to the same path, since WriteTo needs an empty
      // file at offset 0.
      base::UniqueFd out(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      ASSERT_TRUE(out);
      auto entry = EntryReader::Open(z.za, 0, first);
      ASSERT_TRUE(entry) << entry.error().message();
      auto st = entry->WriteTo(out.get(), path);
      // Tests presence, not length: the empty entry holds "" and must succeed with an empty file.
      if (c.data) {
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_TRUE(base::ReadFile(path).value() == *c.data);
        continue;
      }
      ASSERT_FALSE(st);
      std::string want = test_zip::LibzipReads(z.za);
      ASSERT_TRUE(want.starts_with("error: ")) << want;
      want = want.substr(7);
      // The same rule as in LibzipError: "CRC error" keeps its C because the R after it is upper
      // case too.
      if (first == FirstLetter::kLowerCase && want.size() > 1 && std::isupper(want[0]) && !std::isupper(want[1])) {
        want[0] = static_cast<char>(std::tolower(want[0]));
      }
      EXPECT_EQ(st.error().message(), want);
    }
  }
}

TEST_F(EntryReaderTest, AWriteErrorNamesTheOutputFile) {
  test_zip::Opened z(test_zip::MakeZip(test_zip::Text(4096), ZIP_CM_DEFLATE));
  // Opening this device succeeds, but writes to it fail with ENOSPC.
  base::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full) GTEST_SKIP() << "no /dev/full";
  auto entry = EntryReader::Open(z.za, 0, FirstLetter::kLowerCase);
  ASSERT_TRUE(entry);
  auto st = entry->WriteTo(full.get(), "/docs/page.html");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write /docs/page.html: no space left on device");
  EXPECT_TRUE(errors::HasErrno(st.error(), ENOSPC));
}

// libzip writes its texts as sentences; callers that continue a sentence ask for a lower-case start,
// which leaves an abbreviation alone.
TEST(LibzipErrorText, FirstLetterAndSystemError) {
  struct Case {
    int code;
    FirstLetter first;
    std::string want;
  } cases[] = {
      {ZIP_ER_NOZIP, FirstLetter::kAsLibzipWrites, "Not a zip archive"},
      {ZIP_ER_NOZIP, FirstLetter::kLowerCase, "not a zip archive"},
      {ZIP_ER_CRC, FirstLetter::kLowerCase, "CRC error"},
  };
  for (const Case& c : cases) {
    zip_error_t err;
    zip_error_init_with_code(&err, c.code);
    EXPECT_EQ(LibzipError(&err, c.first).message(), c.want);
    zip_error_fini(&err);
  }
  zip_error_t read_err;
  zip_error_init(&read_err);
  // ZIP_ER_READ is a code for which libzip keeps a system error, so EIO must come through as the
  // errno.
  zip_error_set(&read_err, ZIP_ER_READ, EIO);
  EXPECT_TRUE(errors::HasErrno(LibzipError(&read_err, FirstLetter::kLowerCase), EIO));
  zip_error_fini(&read_err);
}

}  // namespace
}  // namespace zipdata
