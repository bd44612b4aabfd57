#include "liftwell/internal/zipdata/inflate_entry.h"
#include "liftwell/internal/zipdata/test_zip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zip.h>

namespace zipdata {
namespace {

using test_zip::LibzipReads;
using test_zip::MakeZip;
using test_zip::Opened;
using test_zip::Text;

// Taken only when the data is exactly what libzip reads; everything else is left to libzip.
TEST(InflateEntry, TakesOnlyDataItCanCheckCompletely) {
  const std::string big = Text(700 * 1024);  // more than one output buffer
  const std::string deflated = MakeZip(big, ZIP_CM_DEFLATE);
  const std::size_t data_at = deflated.find("page.html") + 9;  // the local header's name, then the data
  auto damaged = [&](std::size_t offset_from_data, char with) {
    std::string b = deflated;
    b[data_at + offset_from_data] = with;
    return b;
  };
  // The CRC-32 in the central directory (the second copy of the name is the central one's).
  std::string wrong_crc = deflated;
  const std::size_t central = wrong_crc.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  wrong_crc[central + 16] = static_cast<char>(wrong_crc[central + 16] ^ 0x55);

  struct Case {
    const char* what;
    std::string zip;
    bool taken;
  } cases[] = {
      {"deflated", deflated, true},
      {"empty deflated", MakeZip("", ZIP_CM_DEFLATE), true},
      {"stored", MakeZip(big, ZIP_CM_STORE), false},
      {"damaged data", damaged(200, '\x7f'), false},
      {"damaged start", damaged(0, '\xff'), false},
      {"wrong checksum", wrong_crc, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Opened z(c.zip);
    ASSERT_NE(z.za, nullptr);
    std::string got;
    auto r = InflateEntry(z.za, 0, [&got](std::string_view d) {
      got.append(d);
      return errors::Ok();
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.taken);
    if (c.taken) {
      EXPECT_EQ(got, LibzipReads(z.za));
    } else if (std::string(c.what) != "stored") {
      EXPECT_TRUE(LibzipReads(z.za).starts_with("error: ")) << "libzip names the fault it leaves to it";
    }
  }

  // A failing sink ends it with the sink's error.
  Opened z(deflated);
  int calls = 0;
  auto failed = InflateEntry(z.za, 0, [&calls](std::string_view) -> errors::Status {
    ++calls;
    return errors::Failf("write /docs/page.html: no space left on device");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write /docs/page.html: no space left on device");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zipdata
