// A small tmpfs mounted for one test, so that a full disk is a real full disk: writes fail with ENOSPC
// exactly where the program writes. Mounting needs root; tests skip with the reason printed otherwise.
//
//   if (auto why = testing_support::SmallTmpfs::Unavailable()) GTEST_SKIP() << *why;
//   testing_support::SmallTmpfs fs(dir, 256 * 1024);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testing_support {

/// What a program built with the thread sanitizer (as the programs under test are in that build) keeps
/// in its TMPDIR while it runs: at start the sanitizer writes a 512 KiB file there (tsan.rodata.<pid>,
/// its marker for read-only data), unlinks it and keeps it mapped. A test that sizes a small temporary
/// directory for liftwell's own files adds this; it is 0 in every other build.
#if defined(__SANITIZE_THREAD__)
inline constexpr uint64_t kSanitizerTmpBytes = 512 * 1024;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr uint64_t kSanitizerTmpBytes = 512 * 1024;
#else
inline constexpr uint64_t kSanitizerTmpBytes = 0;
#endif
#else
inline constexpr uint64_t kSanitizerTmpBytes = 0;
#endif

class SmallTmpfs {
 public:
  /// Why no tmpfs can be mounted here (not root), or nullopt.
  static std::optional<std::string> Unavailable();

  /// Mounts a tmpfs of `bytes` (rounded up to pages) at `dir`, which is made if missing. Throws when the
  /// mount fails.
  SmallTmpfs(std::string dir, uint64_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  /// Bytes still free for writing.
  uint64_t Free() const;
  /// Writes a filler file until the file system is full (leaves `keep` bytes free, rounded to pages).
  void Fill(uint64_t keep = 0) const;

 private:
  std::string dir_;
};

}  // namespace testing_support
