#include "liftwell/internal/zipdata/inflate_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zip.h>

namespace zipdata {
namespace {

// A zip in memory with one entry, `data`, compressed with `method`.
std::string MakeZip(const std::string& data, zip_int32_t method) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  const zip_int64_t idx = zip_file_add(za, "page.html", src, ZIP_FL_ENC_RAW);
  EXPECT_GE(idx, 0);
  EXPECT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 9), 0);
  EXPECT_EQ(zip_close(za), 0);
  zip_stat_t st;
  zip_source_stat(out, &st);
  std::string bytes(st.size, '\0');
  zip_source_open(out);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

struct Opened {
  explicit Opened(const std::string& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (za == nullptr) zip_source_free(src);
  }
  ~Opened() {
    if (za != nullptr) zip_discard(za);
  }
  zip_t* za = nullptr;
};

// What libzip itself reads for the entry, or its error's text.
std::string LibzipReads(zip_t* za) {
  zip_file_t* f = zip_fopen_index(za, 0, 0);
  if (f == nullptr) return std::string("error: ") + zip_strerror(za);
  std::string data;
  char buf[4096];
  zip_int64_t n;
  while ((n = zip_fread(f, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
  std::string result = n < 0 ? std::string("error: ") + zip_file_strerror(f) : data;
  zip_fclose(f);
  return result;
}

std::string Text(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; s.size() < size; ++i) s += "<p>section " + std::to_string(i % 977) + " of the guide</p>\n";
  s.resize(size);
  return s;
}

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
