// Helpers shared by the archive tests: a private scratch directory that also serves as TMPDIR, gzip
// compression in memory, and small file helpers. Test code only.
#pragma once

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scratch_dir.h"

namespace archive_test {

/// A fixture with a private scratch directory `dir_` and, inside it, `tmp_`, which TMPDIR points at
/// while the test runs, so a test can check that nothing was left in the temporary directory.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    tmp_ = scratch_ / "tmp";
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    tmpdir_.emplace("TMPDIR", tmp_);
  }
  void TearDown() override {
    tmpdir_.reset();
    auto st = scratch_.Remove();
    EXPECT_TRUE(st) << st.error().message();
  }

  /// The names in the scratch TMPDIR (expected empty after every operation that failed).
  std::vector<std::string> TmpEntries() const { return Entries(tmp_); }

  /// The names in a directory, in ascending byte order; none when it cannot be listed.
  static std::vector<std::string> Entries(const std::string& d) {
    std::vector<std::string> names;
    if (auto entries = base::ListDir(d)) {
      for (const base::DirEntry& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  testsupport::ScratchDir scratch_{"liftwell-archive-test-*"};
  std::optional<testsupport::ScopedEnv> tmpdir_;
  std::string dir_;
  std::string tmp_;
};

inline void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_TRUE(base::WriteAll(fd, data, path));
  ::fchmod(fd, mode);
  ::close(fd);
}

inline std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  EXPECT_TRUE(r) << path;
  return r ? *r : std::string();
}

/// gzip-compresses `data` as one member.
inline std::string Gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

/// Runs a command that must succeed (test set-up).
inline void Run(std::vector<std::string> argv) {
  auto r = base::RunProcess({.argv = argv, .stderr_mode = base::Output::kCapture});
  ASSERT_TRUE(r) << argv[0] << ": " << r.error().message();
  ASSERT_TRUE(r->Success()) << argv[0] << ": " << r->err;
}

}  // namespace archive_test
