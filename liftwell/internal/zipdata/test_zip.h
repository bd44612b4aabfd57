// Small zip archives made in memory, for the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <zip.h>

namespace zipdata::test_zip {

// A zip in memory with one entry, `data`, compressed with `method`.
inline std::string MakeZip(const std::string& data, zip_int32_t method) {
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
  // The archive reads from `bytes` for as long as it is open, so it keeps its own copy: a temporary
  // given here would be gone before the first entry is read.
  explicit Opened(std::string bytes) : bytes_(std::move(bytes)) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &err);
    za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (za == nullptr) zip_source_free(src);
  }
  ~Opened() {
    if (za != nullptr) zip_discard(za);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  std::string bytes_;
  zip_t* za = nullptr;
};

// What libzip itself reads for the entry, or its error's text.
inline std::string LibzipReads(zip_t* za) {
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

inline std::string Text(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; s.size() < size; ++i) s += "<p>section " + std::to_string(i % 977) + " of the guide</p>\n";
  s.resize(size);
  return s;
}

}  // namespace zipdata::test_zip
