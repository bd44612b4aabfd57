// Private temporary files and directories.
//
// Names follow a pattern: the last "*" is replaced by a random decimal number (appended when the
// pattern has none), so "lumicore-*.tar.gz" gives "lumicore-2387461234.tar.gz". Creation is exclusive
// (never opens an existing object), files get mode 0600 and directories 0700.
//
//   auto tmp = base::TemporaryFile::Create(dir, ".selected-*.json");   // removed again on every way out
//   if (!tmp) return errors::Fail(tmp.error(), "cannot create a temporary file in {}", dir);
//   RETURN_IF_ERROR(base::WriteAll(tmp->fd(), text, tmp->path()));
//   RETURN_IF_ERROR(tmp->Close());
//   if (::rename(tmp->path().c_str(), final.c_str()) != 0) return ...;   // still removed
//   tmp->Keep();                                                        // renamed: nothing to remove
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "errors/error.h"

namespace base {

/// TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

/// A newly created file that owns its descriptor and, until Keep(), the file itself: destruction
/// closes the descriptor and removes the file, so no early return leaves either behind.
class TemporaryFile {
 public:
  /// Creates a new file in `dir` (TempDir() when empty). Errors name the file that could not be
  /// created ("open /tmp/x-2387461234: permission denied") or, for a bad pattern, the pattern.
  static errors::Result<TemporaryFile> Create(std::string_view dir, std::string_view pattern);

  TemporaryFile(TemporaryFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::move(other.path_)), kept_(std::exchange(other.kept_, true)) {}
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  /// The descriptor, open for reading and writing; -1 once closed.
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  /// Closes the descriptor now, reporting the error ("close <path>: ..."); the file stays until
  /// destruction or Keep().
  errors::Status Close() { return fd_.Close(path_); }

  /// The file is not removed on destruction (it was renamed into place, or the caller takes it over).
  /// Returns its path.
  const std::string& Keep() {
    kept_ = true;
    return path_;
  }

 private:
  TemporaryFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  void Discard();

  UniqueFd fd_;
  std::string path_;
  bool kept_ = false;
};

/// An open, newly created file whose descriptor and file the caller must close and remove itself.
/// Code that keeps the file uses TemporaryFile, which does both on every way out.
struct TempFile {
  int fd = -1;
  std::string path;
};

/// Creates a new file in `dir` (TempDir() when empty), as TemporaryFile::Create does, and hands both
/// the descriptor and the file to the caller.
errors::Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern);

/// Creates a new directory in `dir` (TempDir() when empty) and returns its path.
errors::Result<std::string> MakeTempDir(std::string_view dir, std::string_view pattern);

}  // namespace base
