// Small file-system helpers shared by the commands and the stores.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "errors/error.h"

namespace base {

/// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  /// Closes now and reports the close error ("close <path>: ...").
  errors::Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

/// stat/lstat as results; the error is a PathError ("stat <path>: ...").
errors::Result<struct stat> Stat(std::string_view path);
errors::Result<struct stat> Lstat(std::string_view path);

/// Writes all of `data` (retrying partial writes and EINTR).
errors::Status WriteAll(int fd, std::string_view data, std::string_view path_for_errors);

/// Reads a whole file.
errors::Result<std::string> ReadFile(std::string_view path);

/// The error of OpenRegularFile for a path that is a named pipe, a device, a directory or a socket.
const errors::Error& ErrNotRegularFile();

/// Opens a file for reading only if it is a regular file, without ever blocking on the open (a named
/// pipe without a writer would block a plain open for ever). Otherwise an error wrapping
/// ErrNotRegularFile(): "open <path>: not a regular file".
errors::Result<UniqueFd> OpenRegularFile(std::string_view path);

/// ReadFile for state files: refuses anything that is not a regular file as OpenRegularFile does.
errors::Result<std::string> ReadRegularFile(std::string_view path);

/// Removes a path and everything below it, never following symbolic links; a missing path is no error.
errors::Status RemoveAll(std::string_view path);

/// fsync of a directory, so a rename inside it survives a crash.
errors::Status SyncDir(std::string_view dir);

}  // namespace base
